// The persona commands over the managed persona list and the active persona and rewriter cells.
#include "commands_internal.hpp"
#include "kestavion_core/persona_commands.hpp"

namespace kestavion_app::commands {

// A core error becomes the command's refusal; otherwise the list is converted to JSON for the
// reply.
CommandResult list_personas(const AppState& state, const CommandArgs&) {
  auto list = kestavion_core::list_personas(state.personas);
  if (!list) return std::unexpected(list.error());
  return kestavion_core::to_json(*list);
}

CommandResult get_active_persona(const AppState& state, const CommandArgs&) {
  auto id = kestavion_core::get_active_persona(state.active_persona);
  if (!id) return std::unexpected(id.error());
  return ordered_json(std::move(*id));
}

// The persona list, the active persona cell and the rewriter cell go into one core call along with
// the requested id. Success carries no data, so the reply is null.
CommandResult set_active_persona(const AppState& state, const CommandArgs& args) {
  auto done = kestavion_core::set_active_persona(args.get<std::string>("id"), state.personas, state.active_persona,
                                                 state.active_rewriter);
  if (!done) return std::unexpected(done.error());
  return nullptr;
}

}  // namespace kestavion_app::commands
