#pragma once
// The cloud side of a local store: a second instance of the store on the same file, a sync client
// for one account API key, a sync status and the open vault session.
//
// One template serves both twins; a traits type names what differs (record and store types, the
// vault type, payload list key, texts and log lines):
//   kestavion_dictionary::cloud_sync::CloudSyncedDictionary   "dictionary.json", vault "personal"
//   kestavion_snippets::cloud_sync::CloudSyncedSnippets       "text_snippets.json", vault "text_snippets"
//
//   auto store = CloudSyncedDictionary::open(api_key, *dictionary_path());   // disabled, no session
//   auto code = store->setup(password);             // first device: account keys + vault
//   store->login_with_password(password);           // other devices
//   auto changed = store->pull();                   // true: the file was rewritten
//   auto pushed = store->push();                    // pushed.merged: server records went into the file
//
// Calls block the calling thread across requests and password derivations. The owner serialises
// the operations of one store (the sync slot's write lock); the status and the session sit behind
// their own mutexes, held only to copy or update a few fields, so the accessors are safe from any
// thread. Every read-merge-save of the file holds the file's path lock (shared with the managed
// local store), and each operation re-reads the file before it merges or uploads, so records the
// managed store saved in between are neither lost nor left out. Deletions do not travel: a record
// removed on one device stays on a device that still has it and comes back with its next upload.
#include "kestavion_dictionary/local.hpp"
#include "kestavion_dictionary/sync_client.hpp"
#include "kestavion_vault_crypto/vault_crypto.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestavion_dictionary::cloud_sync {

using kestavion_vault_crypto::CryptoError;
using kestavion_vault_crypto::SecretKey;
using sync_client::Side;

enum class SyncState : std::uint8_t { Idle = 0, Syncing = 1, Conflict = 2, Error = 3, Offline = 4, Disabled = 5 };

// "idle", "syncing", "conflict", "error", "offline", "disabled"
std::string_view state_name(SyncState state);
// "Idle", "Syncing", ... as written into log fields.
std::string_view state_log_name(SyncState state);

struct SyncStatusRecord {
  SyncState state = SyncState::Disabled;
  std::optional<std::string> last_error;
  std::optional<std::chrono::steady_clock::time_point> last_attempt;
  std::uint32_t error_count = 0;  // saturating
};

// Idle, no last error, count 0; the last attempt stays.
void reset_sync_status(SyncStatusRecord& status);

struct VaultSession {
  std::string vault_id;
  std::optional<SecretKey> private_key;  // always present on the dictionary side
  SecretKey data_key;
  std::uint64_t version = 0;
};

template <class ClientError, class LocalError, Side S>
struct BasicSyncError {
  enum class Kind {
    NotActive, Crypto, Client, Local, Json, Decode, ConflictUnresolved,
    NotConfigured,        // dictionary: the account has no keys
    NoPersonalVault,      // dictionary: the login found no "personal" vault
    DictionaryNotActive,  // snippets: the account has no keys
    VaultNotFound,        // snippets: the login found no "text_snippets" vault
  };

  Kind kind = Kind::NotActive;
  CryptoError crypto{};
  ClientError client{};
  LocalError local{};
  std::string text;  // Json, Decode

  static BasicSyncError of(Kind k) { return BasicSyncError{k, {}, {}, {}, {}}; }
  static BasicSyncError from(CryptoError e) { return BasicSyncError{Kind::Crypto, std::move(e), {}, {}, {}}; }
  static BasicSyncError from(ClientError e) { return BasicSyncError{Kind::Client, {}, std::move(e), {}, {}}; }
  static BasicSyncError from(LocalError e) { return BasicSyncError{Kind::Local, {}, {}, std::move(e), {}}; }
  static BasicSyncError json(std::string t) { return BasicSyncError{Kind::Json, {}, {}, {}, std::move(t)}; }
  static BasicSyncError decode(std::string t) { return BasicSyncError{Kind::Decode, {}, {}, {}, std::move(t)}; }

  std::string display() const {
    switch (kind) {
      case Kind::NotActive:
        return S == Side::Dictionary ? "sync is not active (not setup or not logged in)" : "snippets sync not active";
      case Kind::Crypto: return "crypto: " + crypto.display();
      case Kind::Client: return "client: " + client.display();
      case Kind::Local: return "local: " + local.display();
      case Kind::Json: return "json: " + text;
      case Kind::Decode: return "decode: " + text;
      case Kind::ConflictUnresolved: return "conflict could not be resolved after 3 retries";
      case Kind::NotConfigured: return "sync not configured for this account";
      case Kind::NoPersonalVault: return "server returned no personal vault (unexpected)";
      case Kind::DictionaryNotActive: return "snippets sync requires dictionary sync to be active first";
      case Kind::VaultNotFound: return "snippets vault not found on server (login without prior setup)";
    }
    return text;
  }
};

using DictionarySyncError = BasicSyncError<sync_client::SyncClientError, DictionaryStoreError, Side::Dictionary>;

// The outcome of a push: success or the error, and in both cases whether a conflict answer's
// records were merged into the file.
template <class Error>
struct PushResult {
  std::expected<void, Error> result;
  bool merged = false;
};

// At most this many uploads per push.
inline constexpr int kMaxUploads = 3;

template <class Traits>
class CloudSyncedStore {
 public:
  using Record = typename Traits::Record;
  using LocalStore = typename Traits::LocalStore;
  using LocalError = typename Traits::LocalError;
  using Client = sync_client::BasicSyncClient<Traits::side>;
  using ClientError = typename Client::Error;
  using Error = BasicSyncError<ClientError, LocalError, Traits::side>;

  CloudSyncedStore(Client client, LocalStore local, std::string api_key);

  // Opens the store's own copy of `file` and builds the client for the key (base URL from the
  // environment unless `config` gives one). Errors: "dictionary load: {}" / "text_snippets load: {}"
  // and "sync client: {}" / "snippets sync client: {}".
  static std::expected<CloudSyncedStore, std::string> open(std::string api_key, std::filesystem::path file,
                                                           std::optional<sync_client::ClientConfig> config = std::nullopt);

  // Finds the vault of this store's type, unwraps its data key with the private key, downloads and
  // merges its payload into the file, opens the session and resets the status. A failure changes
  // neither the session nor the status.
  std::expected<void, Error> login_with_private_key(const SecretKey& private_key);
  // Fetches the key bundle, opens the master key with the password and the private key with the
  // master key (it must be 32 bytes), then logs in with it.
  std::expected<void, Error> login_with_password(std::string_view password);
  // Fetches the vault if the server has a newer version than the session and merges it into the
  // file; true when it did. The status is not touched.
  std::expected<bool, Error> pull();
  // Uploads the personal records, merging the server's copy after each conflict, at most three
  // uploads; records the outcome in the status. Skipped (success, nothing sent) while the state is
  // syncing or disabled.
  PushResult<Error> push();

  // First device: makes the account keys, the recovery code, the personal vault with the current
  // personal entries of the own copy, and opens the session. Returns the 24-character code.
  std::expected<std::string, Error> setup(std::string_view password)
    requires(Traits::side == Side::Dictionary);
  // Creates the snippets vault for the account's public key. When a key was unlocked in this run,
  // the server's public key must belong to it.
  std::expected<void, Error> setup(const std::optional<SecretKey>& unlocked_private_key)
    requires(Traits::side == Side::Snippets);
  // Ends the session and disables the store; client, own copy and key stay.
  void disconnect_local()
    requires(Traits::side == Side::Snippets);
  // True for a key bundle, false when the account has none; client errors unchanged.
  std::expected<bool, ClientError> account_has_keys() const
    requires(Traits::side == Side::Snippets);
  // {has keys, has a "text_snippets" vault}; anything that cannot be found out counts as false.
  std::pair<bool, bool> account_status() const
    requires(Traits::side == Side::Snippets);

  SyncState state() const;
  bool is_active() const;
  // A copy of the session's private key; none without a session (or, on the snippets side, after
  // the snippets set-up, which needs no private key).
  std::optional<SecretKey> session_private_key() const;
  // The same under each twin's own name.
  std::optional<SecretKey> unlocked_private_key() const
    requires(Traits::side == Side::Dictionary)
  {
    return session_private_key();
  }
  std::optional<SecretKey> session() const
    requires(Traits::side == Side::Snippets)
  {
    return session_private_key();
  }
  // The session's known vault version, none without a session.
  std::optional<std::uint64_t> session_version() const;
  SyncStatusRecord status() const;

  // Re-reads the own copy from the file (the automatic push does this before each push).
  std::expected<void, LocalError> reload_local();
  const LocalStore& local() const { return local_; }
  const Client& client() const { return client_; }
  const std::string& api_key() const { return api_key_; }

 private:
  struct Shared;

  std::expected<std::vector<Record>, Error> open_payload(std::string_view sealed, const SecretKey& data_key) const;
  std::expected<std::string, Error> seal_records(const std::vector<Record>& records, const SecretKey& data_key) const;
  std::optional<VaultSession> session_copy() const;
  // Replaces the session and resets the status; the state after the reset.
  SyncState open_session(VaultSession session);
  void record_failure(const std::string& text);

  Client client_;
  LocalStore local_;
  std::string api_key_;
  std::shared_ptr<Shared> shared_;
};

struct DictionaryTraits {
  static constexpr Side side = Side::Dictionary;
  using Record = DictionaryEntry;
  using LocalStore = LocalJsonDictionary;
  using LocalError = DictionaryStoreError;

  static constexpr std::string_view vault_type = "personal";
  static constexpr std::string_view log_target = "kestavion_dictionary::cloud_sync";
  static constexpr std::string_view load_prefix = "dictionary load: ";
  static constexpr std::string_view client_prefix = "sync client: ";

  static std::expected<LocalStore, LocalError> open_local(std::filesystem::path path);
  static std::string write_payload(const std::vector<Record>& records);
  static std::expected<std::vector<Record>, kestavion_base::strict_json::Error> read_payload(std::string_view text);

  static void log_login(std::size_t count);
  static void log_pull(std::uint64_t version, std::size_t count);
  static void log_conflict(std::uint64_t version);
  static void log_push(std::uint64_t version);
  static void log_setup(SyncState state);
};

using CloudSyncedDictionary = CloudSyncedStore<DictionaryTraits>;

extern template class CloudSyncedStore<DictionaryTraits>;

}  // namespace kestavion_dictionary::cloud_sync
