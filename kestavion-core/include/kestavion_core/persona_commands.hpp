#pragma once
// The persona commands of the command bridge, as plain handlers over the managed state: the
// shared persona list and the ActivePersona and ActiveRewriter cells.
//
//   auto list = kestavion_core::list_personas(personas);          // -> to_json(*list): [{"id",...}]
//   auto id = kestavion_core::get_active_persona(active);         // -> "standard"
//   auto r = kestavion_core::set_active_persona("email-de", personas, active, rewriter);
//   if (!r) reject(r.error());                                    // "Profil „x\" nicht gefunden"
//
// Locks are taken one after the other, never together. Log target "kestavion_app::commands".
#include "kestavion_base/json.hpp"
#include "kestavion_base/locked.hpp"
#include "kestavion_core/persona_runtime.hpp"
#include "kestavion_persona/persona.hpp"
#include "kestavion_providers/rewrite.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_core {

using PersonaList = kestavion_base::Locked<std::vector<kestavion_persona::Persona>>;
using ActivePersonaCell = kestavion_base::Locked<ActivePersona>;
using ActiveRewriterCell = kestavion_base::Locked<kestavion_providers::ActiveRewriter>;

// One list item of list_personas.
struct PersonaSummary {
  std::string id;
  std::string name;
  std::string description;
  bool rewrite_enabled = false;
  std::string rewrite_provider;
  std::string rewrite_model;

  static PersonaSummary of(const kestavion_persona::Persona& persona);
  // {"id","name","description","rewrite_enabled","rewrite_provider","rewrite_model"}, in this order.
  kestavion_base::json::ordered_json to_json() const;

  bool operator==(const PersonaSummary&) const = default;
};

kestavion_base::json::ordered_json to_json(const std::vector<PersonaSummary>& summaries);

// One summary per persona, in list order.
std::expected<std::vector<PersonaSummary>, std::string> list_personas(const PersonaList& personas);

// The id of the active persona.
std::expected<std::string, std::string> get_active_persona(const ActivePersonaCell& active);

// Activates the first persona whose id equals `id` byte for byte: its run-time form and rewriter
// replace the two cells, then the settings' app_styles.default becomes `id` (a failed save is
// logged; the switch stands). Rejects an unknown id with "Profil „<id>\" nicht gefunden" and
// changes nothing then.
std::expected<void, std::string> set_active_persona(std::string_view id, const PersonaList& personas,
                                                    const ActivePersonaCell& active, const ActiveRewriterCell& rewriter,
                                                    const persona_runtime::ActivationSources& sources = {});

}  // namespace kestavion_core
