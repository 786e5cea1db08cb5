#pragma once
// The sync API of the fake API server: account key bundles, vaults with versions, conditional
// fetches, optimistic uploads with conflict answers, size limits, the account initialisation and
// the snippets vault creation, per account (by bearer key).
//
//   kestavion_testing::FakeApiServer api;
//   kestavion_testing::FakeSyncServer sync(api);            // serves /sync/... on api
//   sync.link_key("device-2-key", "device-1-key");          // a second device of the same account
//   ... clients point at api.base_url() ...
//   sync.vault("device-1-key", "personal")->version
//   sync.conflict_storm(3);                                 // the next three uploads meet 409
//
// Accounts: every bearer key is its own account, made empty on first use, unless it was linked to
// another key's account; after refuse_unknown_keys() an unknown key gets 401, as does a request
// without "Authorization: Bearer ...". Scripted answers for one path (status, raw body, delay,
// dropped connection) go through FakeApiServer::script, which takes precedence over these routes.
// Every request is in the API server's request log; sync_requests() picks the sync ones.
//
// Request bodies are checked as the real server would (required fields, types, the vault type);
// a malformed one gets 400 {"error": ...}. The server never looks inside the sealed payloads.
//
// With the API server's control endpoints on (the standalone executable), tests steer it by HTTP:
//   POST /__fake/sync/reset                                  forget every account
//   POST /__fake/sync/link      {"apiKey","to"}              key joins another key's account
//   POST /__fake/sync/refuse-unknown-keys {"refuse":true}
//   POST /__fake/sync/limit     {"bytes":N}                  upload size limit (413 beyond)
//   POST /__fake/sync/conflict-storm {"count":N}
//   GET  /__fake/sync/state                                  every account's keys and vaults
#include "kestavion_testing/fake_api_server.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_testing {

class FakeSyncServer {
 public:
  static constexpr std::size_t kDefaultPayloadLimit = 4u * 1024 * 1024;

  struct Vault {
    std::string id;
    std::string type;
    nlohmann::ordered_json dek_wrap;
    std::uint64_t version = 0;
    std::string encrypted_payload;
  };

  explicit FakeSyncServer(FakeApiServer& api);
  ~FakeSyncServer();
  FakeSyncServer(const FakeSyncServer&) = delete;
  FakeSyncServer& operator=(const FakeSyncServer&) = delete;

  // Makes `api_key` use the account of `existing_key` (made when it has none yet).
  void link_key(std::string_view api_key, std::string_view existing_key);
  void refuse_unknown_keys(bool refuse = true);
  // Registers a key (its own empty account) so that it is known after refuse_unknown_keys().
  void add_account(std::string_view api_key);
  void reset();

  // Uploads and initial payloads larger than this get 413 {"limitBytes": limit}.
  void set_payload_limit(std::size_t bytes);
  // The next `count` uploads to any vault meet 409: each time the vault's version moves on by one
  // (as if another device had uploaded the same content) and the answer carries it.
  void conflict_storm(int count);

  // The account's key bundle as the server keeps it, none before the initialisation.
  std::optional<nlohmann::ordered_json> keys(std::string_view api_key) const;
  // The account's first vault of this type.
  std::optional<Vault> vault(std::string_view api_key, std::string_view type) const;
  // Replaces a vault's content as another device (or a broken server) would.
  void set_vault(std::string_view api_key, const Vault& vault);
  // Installs a key bundle (and no vault) as if another device had initialised the account.
  void set_keys(std::string_view api_key, nlohmann::ordered_json bundle);

  // The recorded requests whose path starts with "/sync/".
  std::vector<RecordedRequest> sync_requests() const;

  // Everything as JSON (the control endpoint's answer).
  nlohmann::ordered_json state() const;

 private:
  struct Impl;
  FakeApiServer& api_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestavion_testing
