// The dictionary's sync commands: the account and vault set-up, the password and silent logins,
// the key probe, pull, push, status and the local disconnect; and the end of every sync session
// when the account key is removed or replaced.
#include "sync_command_steps.hpp"

namespace kestavion_app::commands {

namespace {
using Side = sync::DictionarySide;
}

CommandResult sync_setup(const AppState& state, const CommandArgs& args) {
  if (auto ensured = sync::ensure<Side>(state); !ensured) return std::unexpected(ensured.error());
  const auto& password = args.get<std::string>("loginPassword");
  auto code = sync::with_store<Side>(state, Side::kNotInitialized, [&](auto& store) -> std::expected<std::string, std::string> {
    auto r = store.setup(password);
    if (!r) return sync::rejection(r.error());
    return std::move(*r);
  });
  if (!code) return std::unexpected(code.error());
  sync::publish_file_change<Side>(state);
  return ordered_json(kestavion_vault_crypto::format_recovery_code(*code));
}

CommandResult sync_login(const AppState& state, const CommandArgs& args) { return sync::password_login<Side>(state, args); }
CommandResult sync_silent_login(const AppState& state, const CommandArgs&) { return sync::silent_login<Side>(state); }
CommandResult sync_push_now(const AppState& state, const CommandArgs&) { return sync::push_now<Side>(state); }
CommandResult sync_pull_now(const AppState& state, const CommandArgs&) { return sync::pull_now<Side>(state); }
CommandResult sync_get_status(const AppState& state, const CommandArgs&) { return sync::get_status<Side>(state); }

CommandResult sync_disconnect_local(const AppState& state, const CommandArgs&) {
  state.dictionary_sync.set(std::nullopt);
  return nullptr;
}

CommandResult sync_account_has_keys(const AppState& state, const CommandArgs&) {
  return sync::has_keys<Side>(state, [](const Side::Store& store) -> std::expected<bool, Side::Store::ClientError> {
    auto keys = store.client().get_keys();
    if (!keys) return std::unexpected(std::move(keys.error()));
    return keys->has_value();
  });
}

void end_sync_sessions(const AppState& state) {
  // Each slot's lock waits for work still running with the old key; nothing starts with it after.
  state.dictionary_sync.set(std::nullopt);
  state.snippets_sync.set(std::nullopt);
  state.unlocked_private_key->clear();
  kestavion_base::log::info(Side::kCommandTarget, "sync sessions ended after the account key changed");
}

}  // namespace kestavion_app::commands
