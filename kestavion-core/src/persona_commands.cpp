#include "kestavion_core/persona_commands.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_core/config.hpp"

#include <fmt/format.h>

#include <optional>

namespace kestavion_core {

namespace klog = kestavion_base::log;
using kestavion_base::json::ordered_json;
using kestavion_persona::Persona;

namespace {
constexpr std::string_view kTarget = "kestavion_app::commands";
}  // namespace

PersonaSummary PersonaSummary::of(const Persona& p) {
  return PersonaSummary{p.persona.id,       p.persona.name,         p.persona.description,
                        p.rewrite.enabled,  p.rewrite.provider,     p.rewrite.model};
}

ordered_json PersonaSummary::to_json() const {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["name"] = name;
  j["description"] = description;
  j["rewrite_enabled"] = rewrite_enabled;
  j["rewrite_provider"] = rewrite_provider;
  j["rewrite_model"] = rewrite_model;
  return j;
}

ordered_json to_json(const std::vector<PersonaSummary>& summaries) {
  ordered_json list = ordered_json::array();
  for (const auto& s : summaries) list.push_back(s.to_json());
  return list;
}

std::expected<std::vector<PersonaSummary>, std::string> list_personas(const PersonaList& personas) {
  return personas.read([](const std::vector<Persona>& list) {
    std::vector<PersonaSummary> out;
    out.reserve(list.size());
    for (const auto& p : list) out.push_back(PersonaSummary::of(p));
    return out;
  });
}

std::expected<std::string, std::string> get_active_persona(const ActivePersonaCell& active) {
  return active.read([](const ActivePersona& p) { return p.id; });
}

std::expected<void, std::string> set_active_persona(std::string_view id, const PersonaList& personas,
                                                    const ActivePersonaCell& active, const ActiveRewriterCell& rewriter,
                                                    const persona_runtime::ActivationSources& sources) {
  auto found = personas.read([&](const std::vector<Persona>& list) -> std::optional<Persona> {
    for (const auto& p : list)
      if (p.persona.id == id) return p.clone();
    return std::nullopt;
  });
  if (!found) return std::unexpected(fmt::format("Profil „{}\" nicht gefunden", id));

  auto [next_persona, next_rewriter] = persona_runtime::activate(*found, sources);
  active.set(std::move(next_persona));
  rewriter.set(std::move(next_rewriter));

  auto saved = config::update_config([&](config::AppConfig& c) { c.app_styles.default_ = std::string(id); });
  if (!saved) klog::warn(kTarget, "app_styles.default konnte nicht persistiert werden", {{"error", saved.error()}});
  klog::info(kTarget, "aktive Persona gewechselt", {{"id", id}});
  return {};
}

}  // namespace kestavion_core
