#pragma once
// The HTTP client of the sync API: the account's key bundle, its vaults, a vault's sealed payload
// (conditional on the known version), the optimistic upload, the account initialisation and the
// creation of the snippets vault.
//
// There are twin clients, one per synced store, that differ only in their error enumeration (the
// 404 on vault data is "sync not configured (404)" on the dictionary side and "not found (404)"
// on the snippets side) and in which creating request each offers:
//
//   auto client = SyncClient::build(api_key);                  // base URL from KESTAVION_API_BASE
//   auto keys = client->get_keys();                            // nullopt: the account has no keys
//   auto data = client->get_vault_data(id, 17);                // nullopt: 304, unchanged
//   auto v = client->put_vault_data(id, 17, sealed);           // VersionConflict carries the server's copy
//
// Every call sends exactly one request and blocks the calling thread until it is answered or the
// time-out (30 s) ends; nothing is retried, logged or cached. Requests carry "Authorization:
// Bearer <key>" and, with a body, "Content-Type: application/json"; bodies are compact with keys in
// the listed order. Replies are read leniently (see kestavion_vault_crypto/wire.hpp) and bounded to
// 64 MiB. The client keeps no mutable state and may be used from several threads at once.
// Error texts can carry a whole reply body: log them through http::shorten_for_message.
#include "kestavion_base/http.hpp"
#include "kestavion_base/json.hpp"
#include "kestavion_base/strict_json.hpp"
#include "kestavion_vault_crypto/vault_crypto.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_dictionary::sync_client {

namespace sj = kestavion_base::strict_json;
using kestavion_base::json::ordered_json;
using kestavion_vault_crypto::EncryptedPrivateKeyDto;
using kestavion_vault_crypto::WrappedDek;
using kestavion_vault_crypto::WrappedSecret;

enum class Side { Dictionary, Snippets };

// Largest reply body the client reads (payloads and error texts alike).
inline constexpr std::size_t kMaxReplyBytes = 64u * 1024 * 1024;

struct KeysBundle {
  std::string public_key;  // Base64 of the account's X25519 public key
  EncryptedPrivateKeyDto encrypted_private_key;
  WrappedSecret umk_wrap_password;
  WrappedSecret umk_wrap_recovery;
  std::uint32_t kdf_version = 0;
};

struct VaultMeta {
  std::string id;
  std::string type;  // "personal" (dictionary), "text_snippets"; others are passed over
  WrappedDek dek_wrap;
  std::uint32_t schema_version = 0;
  std::uint64_t version = 0;
};

struct VaultsResponse {
  std::vector<VaultMeta> vaults;
};

struct VaultData {
  std::uint64_t payload_size = 0;
  std::uint64_t version = 0;
  std::string encrypted_payload;
};

struct InitRequest {
  std::string public_key;
  EncryptedPrivateKeyDto encrypted_private_key;
  WrappedSecret umk_wrap_password;
  WrappedSecret umk_wrap_recovery;
  WrappedDek personal_vault_dek_wrap;
  std::string initial_payload;
};

struct CreatedVault {  // InitResponse and CreateVaultResponse
  std::string vault_id;
  std::uint64_t vault_version = 0;
};

struct CreateVaultRequest {
  std::string vault_type = "text_snippets";
  WrappedDek dek_wrap;
  std::string initial_payload;
};

ordered_json to_json(const InitRequest& r);
ordered_json to_json(const CreateVaultRequest& r);
std::expected<KeysBundle, sj::Error> read_keys_bundle(const sj::Value& v);
std::expected<VaultMeta, sj::Error> read_vault_meta(const sj::Value& v);
std::expected<VaultsResponse, sj::Error> read_vaults_response(const sj::Value& v);
std::expected<VaultData, sj::Error> read_vault_data(const sj::Value& v);

template <Side S>
struct BasicSyncClientError {
  enum class Kind {
    Network,           // no answer, or an unreadable success or conflict body
    ServerStatus,      // a status the operation does not handle
    NotFound,          // 404 on vault data (dictionary: NotConfigured)
    VersionConflict,   // 409 on the upload, with the server's version and payload
    PayloadTooLarge,   // 413 on the upload
    Unauthorized,      // 401 on any request
    RequiresUserKeys,  // 412 on creating the snippets vault
    VaultExists,       // 409 on creating the snippets vault
  };

  Kind kind = Kind::Network;
  std::string text;         // Network: the HTTP layer's description; ServerStatus: the body;
                            // VersionConflict: the sealed payload; VaultExists: the vault id
  std::uint16_t status = 0;  // ServerStatus
  std::uint64_t number = 0;  // VersionConflict: the version; PayloadTooLarge: the limit

  // "network: {}", "server returned {}: {}", "sync not configured (404)" / "not found (404)",
  // "version conflict, server has v{}", "payload too large, server limit {} bytes",
  // "not authenticated (401)", "snippets-sync requires user-keys, run dictionary sync setup first (412)",
  // "snippets-vault already exists for this account (409)"
  std::string display() const;
};

using SyncClientError = BasicSyncClientError<Side::Dictionary>;
using SnippetsSyncClientError = BasicSyncClientError<Side::Snippets>;

struct ClientConfig {
  std::string base_url;
  std::string api_key;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// KESTAVION_API_BASE whenever it is set and valid UTF-8, unchanged (even empty); else the built-in
// address of the API server.
std::string api_base_url();

template <Side S>
class BasicSyncClient {
 public:
  using Error = BasicSyncClientError<S>;

  // The client for this key with the base URL of api_base_url() and the 30-second time-out.
  static std::expected<BasicSyncClient, Error> build(std::string api_key);
  static std::expected<BasicSyncClient, Error> build(ClientConfig config);

  // GET /sync/keys. nullopt on 404: the account has no keys yet.
  std::expected<std::optional<KeysBundle>, Error> get_keys() const;
  // GET /sync/vaults.
  std::expected<VaultsResponse, Error> list_vaults() const;
  // GET /sync/vaults/{id}/data, with "If-None-Match: <version>" when a version is known.
  // nullopt on 304.
  std::expected<std::optional<VaultData>, Error> get_vault_data(std::string_view vault_id,
                                                                std::optional<std::uint64_t> known_version) const;
  // PUT /sync/vaults/{id}/data {expectedVersion, encryptedPayload}; the new version.
  std::expected<std::uint64_t, Error> put_vault_data(std::string_view vault_id, std::uint64_t expected_version,
                                                     std::string_view encrypted_payload) const;
  // POST /sync/init. A 409 is ServerStatus 409 "already initialized".
  std::expected<CreatedVault, Error> init_account(const InitRequest& request) const
    requires(S == Side::Dictionary);
  // POST /sync/vaults.
  std::expected<CreatedVault, Error> create_vault(const CreateVaultRequest& request) const
    requires(S == Side::Snippets);

  const std::string& base_url() const { return config_.base_url; }
  const std::string& api_key() const { return config_.api_key; }

 private:
  BasicSyncClient(ClientConfig config, kestavion_base::http::Client http)
      : config_(std::move(config)), http_(std::move(http)) {}

  struct Reply;
  std::expected<Reply, Error> send(kestavion_base::http::Method method, std::string path,
                                   std::optional<std::string> json_body,
                                   std::optional<std::string> if_none_match = std::nullopt) const;

  ClientConfig config_;
  kestavion_base::http::Client http_;
};

using SyncClient = BasicSyncClient<Side::Dictionary>;

extern template struct BasicSyncClientError<Side::Dictionary>;
extern template struct BasicSyncClientError<Side::Snippets>;
extern template class BasicSyncClient<Side::Dictionary>;
extern template class BasicSyncClient<Side::Snippets>;

}  // namespace kestavion_dictionary::sync_client
