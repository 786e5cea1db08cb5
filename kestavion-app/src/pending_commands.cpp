// Commands registered with their names and arguments whose work arrives with the persona and the
// sync modules; until then they refuse with a clear text. Replace the handler in the command table
// when the module lands.
#include "commands_internal.hpp"

namespace kestavion_app::commands {

CommandResult personas_not_available(const AppState&, const CommandArgs&) {
  return std::unexpected(std::string("Personas sind noch nicht verfügbar."));
}

CommandResult sync_not_available(const AppState&, const CommandArgs&) {
  return std::unexpected(std::string("Synchronisierung ist noch nicht verfügbar."));
}

}  // namespace kestavion_app::commands
