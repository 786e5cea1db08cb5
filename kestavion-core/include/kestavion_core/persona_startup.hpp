#pragma once
// The start-up persona step: choose where the personas come from, obtain them, and build the
// persona that is active when the program starts.
//
//   auto personas = kestavion_core::load_startup_personas(config::load_config());
//   if (!personas) { fmt::print(stderr, "{}\n", personas.error()); return 1; }
//   // personas->personas, ->personas_dir, ->active_persona, ->active_rewriter become managed state
//
// Local source: the built-in persona files are written over the folder's (foreign persona files
// are removed) and the folder is read. Server source: the bootstrap runs to completion (cache
// revalidation, at most one request); with the server's list in use, old persona files are
// removed; with none, the built-ins are used unless KESTAVION_NO_BUILTIN_FALLBACK is "1" or
// "true". The active persona is KESTAVION_PERSONA (unchanged, even blank) else "standard"; when
// the list has no such id, the built-in raw profile with the no-op rewriter. Log target
// "kestavion_app" (persona file lines "kestavion_persona").
#include "kestavion_core/config.hpp"
#include "kestavion_core/persona_runtime.hpp"
#include "kestavion_persona/bootstrap.hpp"
#include "kestavion_persona/persona.hpp"
#include "kestavion_providers/rewrite.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_core {

struct StartupPersonas {
  std::vector<kestavion_persona::Persona> personas;
  std::filesystem::path personas_dir;
  ActivePersona active_persona;
  kestavion_providers::ActiveRewriter active_rewriter;
};

struct StartupPersonaOptions {
  persona_runtime::ActivationSources activation;  // default: the settings and the environment
  kestavion_persona::BootstrapOptions bootstrap;   // default: production values on the shared runtime
};

// The only failure: no data folder. The caller writes it to standard error and exits with code 1.
inline constexpr std::string_view kNoPersonasDirMessage = "APPDATA nicht gesetzt - Personas-Verzeichnis nicht auffindbar";

std::expected<StartupPersonas, std::string> load_startup_personas(const config::AppConfig& settings,
                                                                  const StartupPersonaOptions& options = {});

}  // namespace kestavion_core
