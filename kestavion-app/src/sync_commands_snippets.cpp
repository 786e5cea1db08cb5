// The snippets' sync commands: the snippets vault set-up, the password and silent logins, the key
// probe and the account status, pull, push, status and the local disconnect.
#include "sync_command_steps.hpp"

namespace kestavion_app::commands {

namespace {
using Side = sync::SnippetsSide;
}

CommandResult snippets_sync_setup(const AppState& state, const CommandArgs&) {
  if (auto ensured = sync::ensure<Side>(state); !ensured) return std::unexpected(ensured.error());
  // A key unlocked in this run lets the set-up check that the server hands out this account's
  // public key.
  const auto unlocked = sync::unlocked_key(state);
  auto done = sync::with_store<Side>(state, Side::kNotInitialized, [&](auto& store) -> std::expected<void, std::string> {
    if (auto r = store.setup(unlocked); !r) return sync::rejection(r.error());
    return {};
  });
  if (!done) return std::unexpected(done.error());
  sync::publish_file_change<Side>(state);
  return nullptr;
}

CommandResult snippets_sync_login(const AppState& state, const CommandArgs& args) { return sync::password_login<Side>(state, args); }
CommandResult snippets_sync_silent_login(const AppState& state, const CommandArgs&) { return sync::silent_login<Side>(state); }
CommandResult snippets_sync_push_now(const AppState& state, const CommandArgs&) { return sync::push_now<Side>(state); }
CommandResult snippets_sync_pull_now(const AppState& state, const CommandArgs&) { return sync::pull_now<Side>(state); }
CommandResult snippets_sync_get_status(const AppState& state, const CommandArgs&) { return sync::get_status<Side>(state); }

CommandResult snippets_sync_disconnect_local(const AppState& state, const CommandArgs&) {
  state.snippets_sync.write([](auto& slot) {
    if (slot) slot->disconnect_local();
  });
  return nullptr;
}

CommandResult snippets_account_has_keys(const AppState& state, const CommandArgs&) {
  return sync::has_keys<Side>(state, [](const Side::Store& store) { return store.account_has_keys(); });
}

CommandResult snippets_account_status(const AppState& state, const CommandArgs&) {
  std::pair<bool, bool> status{false, false};
  if (sync::ensure<Side>(state)) {
    status = state.snippets_sync.read([](const auto& slot) { return slot ? slot->account_status() : std::pair{false, false}; });
  }
  ordered_json answer = ordered_json::object();
  answer["hasKeys"] = status.first;
  answer["hasSnippetsVault"] = status.second;
  return answer;
}

}  // namespace kestavion_app::commands
