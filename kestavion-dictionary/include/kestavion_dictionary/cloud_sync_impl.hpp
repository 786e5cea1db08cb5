/*
 * Keeps a local record file in step with one encrypted vault on the server, for whichever record
 * type the traits name. A login or a set-up obtains the vault's data key and opens a session; pull
 * and push take a copy of that session and fail without one. Incoming payloads are decrypted,
 * parsed and merged into the file, while outgoing ones are listed, serialised and sealed with the
 * same data key. Versions tie the two sides together: the session holds the last one known, pull
 * compares against it and push sends it as the expected one. Session and status sit behind
 * separate mutexes that are not held together, so there is no lock order to keep.
 */
#pragma once
// The definitions of CloudSyncedStore, included by the two translation units that instantiate it
// (the dictionary's and the snippets' cloud_sync.cpp). Not for other includes.
#include "kestavion_base/base64.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_dictionary/cloud_sync.hpp"

#include <fmt/format.h>

#include <limits>

namespace kestavion_dictionary::cloud_sync {

// Held through a shared pointer because a mutex can be neither moved nor copied, while open() has
// to return the store by value. A copied store would share this same session and status.
template <class Traits>
struct CloudSyncedStore<Traits>::Shared {
  mutable std::mutex status_mutex;
  // Starts as Disabled, which makes push skip until open_session resets it to Idle.
  SyncStatusRecord status;
  mutable std::mutex session_mutex;
  std::optional<VaultSession> session;
};

template <class Traits>
CloudSyncedStore<Traits>::CloudSyncedStore(Client client, LocalStore local, std::string api_key)
    : client_(std::move(client)), local_(std::move(local)), api_key_(std::move(api_key)), shared_(std::make_shared<Shared>()) {}

// The file is opened before the client is built, so a load error is reported first. With a config
// the key is not passed to the client builder and is only kept for api_key(); it is moved last
// because the builder may still need it.
template <class Traits>
std::expected<CloudSyncedStore<Traits>, std::string> CloudSyncedStore<Traits>::open(
    std::string api_key, std::filesystem::path file, std::optional<sync_client::ClientConfig> config) {
  auto local = Traits::open_local(std::move(file));
  if (!local) return std::unexpected(std::string(Traits::load_prefix) + local.error().display());
  auto client = config ? Client::build(std::move(*config)) : Client::build(api_key);
  if (!client) return std::unexpected(std::string(Traits::client_prefix) + client.error().display());
  return CloudSyncedStore(std::move(*client), std::move(*local), std::move(api_key));
}

// Lets callers run long requests on a snapshot without holding the mutex. The copy can go stale
// meanwhile, so later version updates go to the shared session and not to the copy.
template <class Traits>
std::optional<VaultSession> CloudSyncedStore<Traits>::session_copy() const {
  std::lock_guard lock(shared_->session_mutex);
  return shared_->session;
}

template <class Traits>
auto CloudSyncedStore<Traits>::open_payload(std::string_view sealed, const SecretKey& data_key) const
    -> std::expected<std::vector<Record>, Error> {
  auto plain = kestavion_vault_crypto::open_vault_payload(sealed, data_key);
  if (!plain) {
    // A text that is not Base64 is the payload's own fault, reported as a decode error.
    if (plain.error().kind == CryptoError::Kind::InvalidBase64) return std::unexpected(Error::decode(plain.error().message));
    return std::unexpected(Error::from(plain.error()));
  }
  // This view borrows the buffer of plain, so parsing has to finish while plain is still alive.
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto records = Traits::read_payload(text);
  if (!records) return std::unexpected(Error::json(records.error().display()));
  return std::move(*records);
}

// Reverse of open_payload: both must use the same data key and the same traits format, or the next
// download cannot be read.
template <class Traits>
auto CloudSyncedStore<Traits>::seal_records(const std::vector<Record>& records, const SecretKey& data_key) const
    -> std::expected<std::string, Error> {
  const std::string doc = Traits::write_payload(records);
  auto sealed = kestavion_vault_crypto::seal_vault_payload(kestavion_vault_crypto::as_bytes(doc), data_key);
  if (!sealed) return std::unexpected(Error::from(sealed.error()));
  return std::move(*sealed);
}

template <class Traits>
auto CloudSyncedStore<Traits>::login_with_private_key(const SecretKey& private_key) -> std::expected<void, Error> {
  auto vaults = client_.list_vaults();
  if (!vaults) return std::unexpected(Error::from(vaults.error()));
  // Points into the downloaded list, which therefore has to outlive its uses below. If several
  // vaults have the type, the first one listed wins.
  const sync_client::VaultMeta* vault = nullptr;
  for (const auto& v : vaults->vaults) {
    if (v.type == Traits::vault_type) {
      vault = &v;
      break;
    }
  }
  if (!vault) {
    return std::unexpected(Error::of(Traits::side == Side::Dictionary ? Error::Kind::NoPersonalVault : Error::Kind::VaultNotFound));
  }
  auto data_key = kestavion_vault_crypto::unwrap_dek_with_private_key(vault->dek_wrap, private_key);
  if (!data_key) return std::unexpected(Error::from(data_key.error()));
  auto data = client_.get_vault_data(vault->id, std::nullopt);
  if (!data) return std::unexpected(Error::from(data.error()));
  // No known version was sent, so an empty answer cannot mean "nothing newer" as it does in pull;
  // here it is an error.
  if (!*data) {
    return std::unexpected(Error::from(ClientError{ClientError::Kind::ServerStatus, "expected data", 0, 0}));
  }
  auto records = open_payload((*data)->encrypted_payload, *data_key);
  if (!records) return std::unexpected(records.error());
  // The merge comes before the session is opened, so a failed file write leaves any earlier
  // session in place.
  if (auto merged = local_.reload_and_merge_remote(*records); !merged) return std::unexpected(Error::from(merged.error()));
  (void)open_session(VaultSession{vault->id, private_key, *data_key, (*data)->version});
  Traits::log_login(records->size());
  return {};
}

// Unwraps in a chain: the password opens the master key, the master key opens the private key, and
// that key opens the vault's data key in login_with_private_key.
template <class Traits>
auto CloudSyncedStore<Traits>::login_with_password(std::string_view password) -> std::expected<void, Error> {
  namespace vc = kestavion_vault_crypto;
  auto keys = client_.get_keys();
  if (!keys) return std::unexpected(Error::from(keys.error()));
  if (!*keys) {
    return std::unexpected(Error::of(Traits::side == Side::Dictionary ? Error::Kind::NotConfigured : Error::Kind::DictionaryNotActive));
  }
  auto master = vc::unwrap_secret_with_password((*keys)->umk_wrap_password, vc::as_bytes(password));
  if (!master) return std::unexpected(Error::from(master.error()));
  auto plain = vc::decrypt_with_key((*keys)->encrypted_private_key, *master);
  if (!plain) return std::unexpected(Error::from(plain.error()));
  auto private_key = SecretKey::from(*plain);
  // The size is taken before the wipe so that the length error can still report it, for example 31
  // instead of 32. The wipe runs before the check and so covers both outcomes.
  const std::size_t size = plain->size();
  kestavion_base::crypto::wipe(*plain);
  if (!private_key) return std::unexpected(Error::from(CryptoError::invalid_key_length(vc::kKeyLen, size)));
  return login_with_private_key(*private_key);
}

template <class Traits>
auto CloudSyncedStore<Traits>::pull() -> std::expected<bool, Error> {
  auto session = session_copy();
  if (!session) return std::unexpected(Error::of(Error::Kind::NotActive));
  auto data = client_.get_vault_data(session->vault_id, session->version);
  if (!data) return std::unexpected(Error::from(data.error()));
  // With the session at version 5, an empty answer or a version 5 returns false, and a version 6
  // goes on to the merge.
  if (!*data || (*data)->version <= session->version) return false;
  auto records = open_payload((*data)->encrypted_payload, session->data_key);
  if (!records) return std::unexpected(records.error());
  if (auto merged = local_.reload_and_merge_remote(*records); !merged) return std::unexpected(Error::from(merged.error()));
  {
    std::lock_guard lock(shared_->session_mutex);
    // The version moves only after the merge succeeded, so a failed pull fetches the same data
    // again next time. The session may have been ended during the request, hence the check before
    // writing to it.
    if (shared_->session) shared_->session->version = (*data)->version;
  }
  Traits::log_pull((*data)->version, records->size());
  return true;
}

// The session is stored before the status leaves Disabled, so a push that sees Idle after a first
// login also finds a session.
template <class Traits>
SyncState CloudSyncedStore<Traits>::open_session(VaultSession session) {
  {
    std::lock_guard lock(shared_->session_mutex);
    shared_->session = std::move(session);
  }
  std::lock_guard lock(shared_->status_mutex);
  reset_sync_status(shared_->status);
  return shared_->status.state;
}

// The Error state does not block later pushes, since push skips only on Syncing and Disabled. The
// count grows by one per failed push until a success or a new session sets it to 0.
template <class Traits>
void CloudSyncedStore<Traits>::record_failure(const std::string& text) {
  std::lock_guard lock(shared_->status_mutex);
  auto& st = shared_->status;
  st.state = SyncState::Error;
  if (st.error_count < std::numeric_limits<std::uint32_t>::max()) ++st.error_count;
  st.last_error = text;
}

template <class Traits>
auto CloudSyncedStore<Traits>::push() -> PushResult<Error> {
  auto session = session_copy();
  if (!session) return {std::unexpected(Error::of(Error::Kind::NotActive)), false};
  {
    std::lock_guard lock(shared_->status_mutex);
    auto& st = shared_->status;
    // Test and change happen under one lock, so of two overlapping pushes only one goes on and the
    // other returns success with merged false. Every exit below has to leave Syncing again, or
    // later pushes would all be skipped.
    if (st.state == SyncState::Syncing || st.state == SyncState::Disabled) return {};
    st.state = SyncState::Syncing;
    st.last_attempt = std::chrono::steady_clock::now();
  }
  bool merged = false;
  // Captures merged by reference, so a failure after a conflict still tells the caller that the
  // file was changed. The text is recorded before the error is moved out.
  const auto fail = [&](Error e) -> PushResult<Error> {
    // A client error is recorded by its own text; every other failure by its display text.
    record_failure(e.kind == Error::Kind::Client ? e.client.display() : e.display());
    return {std::unexpected(std::move(e)), merged};
  };
  if (auto r = local_.reload(); !r) return fail(Error::from(r.error()));
  std::uint64_t expected = session->version;
  // Example: the session is at 7 and the server at 9. The upload expecting 7 conflicts, the
  // server's records are merged, and the second upload expects 9; if the server answers 10, the
  // session moves to 10.
  for (int attempt = 0;; ++attempt) {
    // Attempts 0, 1 and 2 upload. A third conflict is still merged into the file before this check
    // ends the loop, and the session keeps its old version, so the next push starts from that one.
    if (attempt == kMaxUploads) {
      record_failure("conflict-resolution failed after 3 retries");
      return {std::unexpected(Error::of(Error::Kind::ConflictUnresolved)), merged};
    }
    // Sealed anew in each round, because a merge after a conflict changes the list that has to go
    // up.
    auto sealed = seal_records(local_.list(Scope::personal()), session->data_key);
    if (!sealed) return fail(sealed.error());
    auto put = client_.put_vault_data(session->vault_id, expected, *sealed);
    if (put) {
      {
        std::lock_guard lock(shared_->session_mutex);
        if (shared_->session) shared_->session->version = *put;
      }
      {
        std::lock_guard lock(shared_->status_mutex);
        shared_->status.state = SyncState::Idle;
        shared_->status.error_count = 0;
        shared_->status.last_error.reset();
      }
      Traits::log_push(*put);
      return {{}, merged};
    }
    // Only a version conflict is worth another round; other client errors end the push at once.
    if (put.error().kind != ClientError::Kind::VersionConflict) return fail(Error::from(put.error()));
    const std::uint64_t server_version = put.error().number;
    Traits::log_conflict(server_version);
    // The conflict error carries the server's sealed payload in its text and the server's version
    // in its number, so no extra download is needed.
    auto records = open_payload(put.error().text, session->data_key);
    if (!records) return fail(records.error());
    if (auto m = local_.reload_and_merge_remote(*records); !m) return fail(Error::from(m.error()));
    merged = true;
    expected = server_version;
  }
}

// Builds the chain that the logins later walk back: password and recovery code each wrap the same
// master key, the master key encrypts the private key, the public key wraps the data key, and the
// data key seals the payload. Nothing is sent until all parts exist, and the session opens only
// once the server has accepted them.
template <class Traits>
auto CloudSyncedStore<Traits>::setup(std::string_view password) -> std::expected<std::string, Error>
  requires(Traits::side == Side::Dictionary)
{
  namespace vc = kestavion_vault_crypto;
  const auto account = vc::generate_key_pair();
  const auto master = vc::random_secret_key();
  const std::string code = vc::generate_recovery_code();
  auto encrypted_private_key = vc::encrypt_with_key(account.private_key.bytes(), master);
  if (!encrypted_private_key) return std::unexpected(Error::from(encrypted_private_key.error()));
  auto by_password = vc::wrap_secret_with_password(master, vc::as_bytes(password), vc::kSetupArgonParams);
  if (!by_password) return std::unexpected(Error::from(by_password.error()));
  auto by_code = vc::wrap_secret_with_password(master, vc::as_bytes(code), vc::kSetupArgonParams);
  if (!by_code) return std::unexpected(Error::from(by_code.error()));
  const auto data_key = vc::random_secret_key();
  auto dek_wrap = vc::wrap_dek_for_public_key(data_key, account.public_key);
  if (!dek_wrap) return std::unexpected(Error::from(dek_wrap.error()));
  // Takes the list as it is in memory, without re-reading the file; a later push does reload
  // first.
  auto initial = seal_records(local_.list(Scope::personal()), data_key);
  if (!initial) return std::unexpected(initial.error());
  // The members are filled by position. The password wrap and the code wrap have the same type, so
  // swapping them would still compile.
  sync_client::InitRequest request{kestavion_base::base64::encode(account.public_key), std::move(*encrypted_private_key),
                                   std::move(*by_password), std::move(*by_code), std::move(*dek_wrap), std::move(*initial)};
  auto created = client_.init_account(request);
  if (!created) return std::unexpected(Error::from(created.error()));
  Traits::log_setup(open_session(VaultSession{created->vault_id, account.private_key, data_key, created->vault_version}));
  return code;
}

// Needs only the account's public key, as wrapping a data key does not take the private one.
template <class Traits>
auto CloudSyncedStore<Traits>::setup(const std::optional<SecretKey>& unlocked_private_key) -> std::expected<void, Error>
  requires(Traits::side == Side::Snippets)
{
  namespace vc = kestavion_vault_crypto;
  auto keys = client_.get_keys();
  if (!keys) return std::unexpected(Error::from(keys.error()));
  if (!*keys) return std::unexpected(Error::of(Error::Kind::DictionaryNotActive));
  auto public_key = kestavion_base::base64::decode((*keys)->public_key);
  if (!public_key) return std::unexpected(Error::decode(public_key.error().display()));
  if (public_key->size() != vc::kKeyLen) return std::unexpected(Error::decode("public_key length != 32"));
  // A server that hands out another key would receive a data key it can open itself.
  if (unlocked_private_key && !kestavion_base::crypto::constant_time_equal(vc::public_key_of(*unlocked_private_key), *public_key)) {
    return std::unexpected(Error::decode("public_key does not belong to the unlocked account key"));
  }
  const auto data_key = vc::random_secret_key();
  auto dek_wrap = vc::wrap_dek_for_public_key(data_key, *public_key);
  if (!dek_wrap) return std::unexpected(Error::from(dek_wrap.error()));
  auto initial = seal_records(local_.list(Scope::personal()), data_key);
  if (!initial) return std::unexpected(initial.error());
  // This type has to equal the traits' vault type, because login and account_status look the vault
  // up by it.
  auto created = client_.create_vault(sync_client::CreateVaultRequest{"text_snippets", std::move(*dek_wrap), std::move(*initial)});
  if (!created) return std::unexpected(Error::from(created.error()));
  // The session holds no private key, yet pull and push work, since they use only the data key.
  Traits::log_setup(open_session(VaultSession{created->vault_id, std::nullopt, data_key, created->vault_version}));
  return {};
}

// The session goes first, so a push or pull started from then on fails as not active. The error
// count and the last attempt stay as they were.
template <class Traits>
void CloudSyncedStore<Traits>::disconnect_local()
  requires(Traits::side == Side::Snippets)
{
  {
    std::lock_guard lock(shared_->session_mutex);
    shared_->session.reset();
  }
  {
    std::lock_guard lock(shared_->status_mutex);
    shared_->status.state = SyncState::Disabled;
    shared_->status.last_error.reset();
  }
  kestavion_base::log::info(Traits::log_target, "snippets sync locally disconnected");
}

template <class Traits>
auto CloudSyncedStore<Traits>::account_has_keys() const -> std::expected<bool, ClientError>
  requires(Traits::side == Side::Snippets)
{
  auto keys = client_.get_keys();
  if (!keys) return std::unexpected(keys.error());
  // The client's answer is an optional inside an expected: the outer layer is the request's
  // outcome, the inner one whether a bundle exists.
  return keys->has_value();
}

// Without keys the vault list is not requested, so {false, true} cannot occur.
template <class Traits>
std::pair<bool, bool> CloudSyncedStore<Traits>::account_status() const
  requires(Traits::side == Side::Snippets)
{
  auto has_keys = account_has_keys();
  if (!has_keys || !*has_keys) return {false, false};
  auto vaults = client_.list_vaults();
  if (!vaults) return {true, false};
  for (const auto& v : vaults->vaults) {
    if (v.type == Traits::vault_type) return {true, true};
  }
  return {true, false};
}

template <class Traits>
SyncState CloudSyncedStore<Traits>::state() const {
  std::lock_guard lock(shared_->status_mutex);
  return shared_->status.state;
}

// Copies the whole record under one lock, so state, error text and count belong together.
template <class Traits>
SyncStatusRecord CloudSyncedStore<Traits>::status() const {
  std::lock_guard lock(shared_->status_mutex);
  return shared_->status;
}

// Looks at the session and not at the state: after a failed push the state is Error while this
// stays true.
template <class Traits>
bool CloudSyncedStore<Traits>::is_active() const {
  std::lock_guard lock(shared_->session_mutex);
  return shared_->session.has_value();
}

template <class Traits>
std::optional<SecretKey> CloudSyncedStore<Traits>::session_private_key() const {
  std::lock_guard lock(shared_->session_mutex);
  if (!shared_->session) return std::nullopt;
  // May itself be empty, so a caller cannot tell a missing session from a session without a
  // private key; is_active() can.
  return shared_->session->private_key;
}

template <class Traits>
std::optional<std::uint64_t> CloudSyncedStore<Traits>::session_version() const {
  std::lock_guard lock(shared_->session_mutex);
  if (!shared_->session) return std::nullopt;
  return shared_->session->version;
}

// Neither mutex covers the local copy, so this call must not overlap a login, pull or push on the
// same store.
template <class Traits>
auto CloudSyncedStore<Traits>::reload_local() -> std::expected<void, LocalError> {
  return local_.reload();
}

}  // namespace kestavion_dictionary::cloud_sync
