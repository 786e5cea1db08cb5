#include "kestavion_core/persona_startup.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"
#include "kestavion_persona/builtins.hpp"
#include "kestavion_persona/persona_folder.hpp"
#include "kestavion_platform/env.hpp"

namespace kestavion_core {

namespace fs = std::filesystem;
namespace klog = kestavion_base::log;
namespace utf = kestavion_base::utf;
using kestavion_persona::BootstrapOrigin;
using kestavion_persona::Persona;

namespace {

constexpr std::string_view kTarget = "kestavion_app";

std::vector<Persona> local_personas(const fs::path& dir) {
  if (auto installed = kestavion_persona::install_builtin_personas(dir); !installed) {
    klog::warn(kTarget, "Builtin-Personas konnten nicht geschrieben werden", {{"error", installed.error().display()}});
  }
  std::vector<Persona> personas;
  if (auto loaded = kestavion_persona::load_local_personas(dir)) {
    personas = std::move(*loaded);
  } else {
    klog::warn(kTarget, "Persona-Laden fehlgeschlagen, starte ohne Personas", {{"error", loaded.error().display()}});
  }
  klog::info(kTarget, "Personas (local) geladen", {{"count", personas.size()}, {"dir", dir.string()}});
  return personas;
}

bool no_builtin_fallback() {
  const auto value = kestavion_platform::env::get("KESTAVION_NO_BUILTIN_FALLBACK");
  if (!value || !utf::is_valid_utf8(*value)) return false;
  const std::string v = utf::ascii_lower(utf::trim(*value));
  return v == "1" || v == "true";
}

std::vector<Persona> server_personas(const kestavion_persona::PersonaSource& source, const config::AppConfig& settings,
                                     const fs::path& dir, const StartupPersonaOptions& options) {
  auto result = kestavion_persona::bootstrap_personas(source, settings.cloud.kestavion_api_key, options.bootstrap);
  klog::info(kTarget, "Personas (server) geladen",
             {{"origin", kestavion_persona::to_string(result.origin)},
              {"count", result.personas.size()},
              {"etag", result.etag.value_or("-")}});
  if (result.origin == BootstrapOrigin::ServerFresh || result.origin == BootstrapOrigin::Cache) {
    kestavion_persona::remove_legacy_persona_files(dir);
    return std::move(result.personas);
  }
  if (no_builtin_fallback()) {
    klog::warn(kTarget,
               "Server-Personas nicht erreichbar UND kein Cache. Hard-Cutover-Modus (KESTAVION_NO_BUILTIN_FALLBACK=1): "
               "starte ohne Personas, Diktat ohne Persona-Layer.");
    return {};
  }
  klog::warn(kTarget,
             "Server-Personas nicht erreichbar UND kein Cache. Falle zurueck auf eingebaute Defaults damit die App startet.");
  return kestavion_persona::builtin_personas();
}

// KESTAVION_PERSONA when set and valid UTF-8, taken unchanged; else "standard".
std::string wanted_persona_id() {
  auto value = kestavion_platform::env::get("KESTAVION_PERSONA");
  if (value && utf::is_valid_utf8(*value)) return std::move(*value);
  return "standard";
}

}  // namespace

std::expected<StartupPersonas, std::string> load_startup_personas(const config::AppConfig& settings,
                                                                  const StartupPersonaOptions& options) {
  const auto source =
      kestavion_persona::persona_source_from_env({settings.cloud.persona_source, settings.cloud.persona_channel});
  klog::info(kTarget, "persona source selected", {{"source", source.display()}});
  const auto dir = kestavion_persona::personas_dir();
  if (!dir) return std::unexpected(std::string(kNoPersonasDirMessage));

  std::vector<Persona> personas = source.kind == kestavion_persona::PersonaSource::Kind::Local
                                      ? local_personas(*dir)
                                      : server_personas(source, settings, *dir, options);

  const std::string wanted = wanted_persona_id();
  for (const auto& p : personas) {
    if (p.persona.id != wanted) continue;
    klog::info(kTarget, "verwende Persona", {{"persona", p.persona.name}, {"id", p.persona.id}});
    auto [active, rewriter] = persona_runtime::activate(p.clone(), options.activation);
    return StartupPersonas{std::move(personas), *dir, std::move(active), std::move(rewriter)};
  }
  klog::info(kTarget, "keine passende Persona gefunden, verwende eingebaute Roh-Persona");
  return StartupPersonas{std::move(personas), *dir, builtin_raw_profile(), kestavion_providers::ActiveRewriter::noop()};
}

}  // namespace kestavion_core
