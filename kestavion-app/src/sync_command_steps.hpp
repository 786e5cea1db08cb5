#pragma once
// The sync commands that the dictionary and the snippets share, written once over a side type
// (sync_side.hpp). Each runs on the cloud-sync pool: the ensure step first where the command
// needs a store, then the work under the slot's lock, then, with the lock released, the re-read
// of the managed store and the update event when the file changed.
#include "commands_internal.hpp"
#include "sync_side.hpp"

#include "kestavion_base/crypto.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace kestavion_app::sync {

using kestavion_dictionary::cloud_sync::SecretKey;

inline constexpr std::string_view kAccountNotUnlocked = "account-not-unlocked";

// Runs `op` on the side's store under the slot's write lock; an empty slot gives `empty_text`.
// `op` returns std::expected<T, std::string>.
template <class Side, class Op>
auto with_store(const AppState& state, std::string_view empty_text, Op&& op) {
  return Side::slot(state).write([&](auto& slot) -> decltype(op(*slot)) {
    if (!slot) return std::unexpected(std::string(empty_text));
    return op(*slot);
  });
}

// The account key that a password login unlocked in this run, if any.
inline std::optional<SecretKey> unlocked_key(const AppState& state) {
  return state.unlocked_private_key->with_key([](const PrivateKey* key) -> std::optional<SecretKey> {
    if (!key) return std::nullopt;
    return SecretKey(*key);
  });
}

inline void remember_key(const AppState& state, const SecretKey& key) {
  PrivateKey copy{};
  std::copy(key.bytes().begin(), key.bytes().end(), copy.begin());
  state.unlocked_private_key->set(copy);
  kestavion_base::crypto::wipe(copy);
}

template <class Error>
std::unexpected<std::string> rejection(const Error& e) {
  return std::unexpected(e.display());
}

// sync_login / snippets_sync_login: unlocks the account key with the password, opens the vault
// session (merging the server's records into the file) and keeps the key for silent logins.
template <class Side>
CommandResult password_login(const AppState& state, const CommandArgs& args) {
  if (auto ensured = ensure<Side>(state); !ensured) return std::unexpected(ensured.error());
  const auto& password = args.get<std::string>("loginPassword");
  auto done = with_store<Side>(state, Side::kNotInitialized, [&](auto& store) -> std::expected<void, std::string> {
    if (auto r = store.login_with_password(password); !r) return rejection(r.error());
    if (auto key = store.session_private_key()) remember_key(state, *key);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  publish_file_change<Side>(state);
  return nullptr;
}

// sync_silent_login / snippets_sync_silent_login: the same with the key a password login of this
// run unlocked.
template <class Side>
CommandResult silent_login(const AppState& state) {
  if (auto ensured = ensure<Side>(state); !ensured) return std::unexpected(ensured.error());
  const auto key = unlocked_key(state);
  if (!key) return std::unexpected(std::string(kAccountNotUnlocked));
  auto done = with_store<Side>(state, Side::kNotInitialized, [&](auto& store) -> std::expected<void, std::string> {
    if (auto r = store.login_with_private_key(*key); !r) return rejection(r.error());
    return {};
  });
  if (!done) return std::unexpected(done.error());
  publish_file_change<Side>(state);
  return nullptr;
}

// sync_pull_now / snippets_sync_pull_now: true when the server's newer records went into the file.
template <class Side>
CommandResult pull_now(const AppState& state) {
  if (auto ensured = ensure<Side>(state); !ensured) return std::unexpected(ensured.error());
  auto changed = with_store<Side>(state, "not initialized", [](auto& store) -> std::expected<bool, std::string> {
    auto r = store.pull();
    if (!r) return rejection(r.error());
    return *r;
  });
  if (!changed) return std::unexpected(changed.error());
  if (*changed) publish_file_change<Side>(state);
  return *changed;
}

// sync_push_now / snippets_sync_push_now. A conflict merge reaches the managed store and the pages
// whether the push then succeeded or not.
template <class Side>
CommandResult push_now(const AppState& state) {
  if (auto ensured = ensure<Side>(state); !ensured) return std::unexpected(ensured.error());
  bool merged = false;
  auto pushed = with_store<Side>(state, "not initialized", [&](auto& store) -> std::expected<void, std::string> {
    auto r = store.push();
    merged = r.merged;
    if (!r.result) return rejection(r.result.error());
    return {};
  });
  if (merged) publish_file_change<Side>(state);
  if (!pushed) return std::unexpected(pushed.error());
  return nullptr;
}

// sync_get_status / snippets_sync_get_status: {state, last_error, server_version}, the last two
// always null; "disabled" while the slot is empty.
template <class Side>
CommandResult get_status(const AppState& state) {
  const auto name = Side::slot(state).read([](const auto& slot) {
    return slot ? kestavion_dictionary::cloud_sync::state_name(slot->state()) : std::string_view("disabled");
  });
  ordered_json status = ordered_json::object();
  status["state"] = std::string(name);
  status["last_error"] = nullptr;
  status["server_version"] = nullptr;
  return status;
}

// sync_account_has_keys / snippets_account_has_keys: false when no store can be had; a client
// error rejects with its own text. `probe` asks the store's client.
template <class Side, class Probe>
CommandResult has_keys(const AppState& state, Probe&& probe) {
  if (!ensure<Side>(state)) return false;
  auto answer = Side::slot(state).read([&](const auto& slot) -> std::expected<bool, std::string> {
    if (!slot) return false;
    auto keys = probe(*slot);
    if (!keys) return rejection(keys.error());
    return *keys;
  });
  if (!answer) return std::unexpected(answer.error());
  return *answer;
}

}  // namespace kestavion_app::sync
