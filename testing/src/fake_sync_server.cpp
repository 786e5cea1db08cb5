/*
 * Imitates an encrypted vault sync service in memory, on top of a FakeApiServer. Requests under
 * the sync prefix go through route(), which authenticates them by bearer key and passes the
 * account to serve(). Tests adjust the same state through the control route or the public methods.
 * One mutex guards all of it, and the two registered routes share ownership of the state, so it
 * can outlive the FakeSyncServer. Payloads and wrapped keys are checked for shape but not
 * decrypted.
 */
#include "kestavion_testing/fake_sync_server.hpp"

#include "fake_json.hpp"

#include <cstdio>
#include <map>
#include <mutex>

namespace kestavion_testing {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kPrefix = "/sync/";
constexpr std::string_view kControlPrefix = "/__fake/sync/";

using fake_json::error;
using fake_json::is_text;
using fake_json::parse_object;

// The JSON parser stores non-negative integers as unsigned, so 5 passes while -1, 5.0 and "5"
// fail.
bool is_count(const json& j, std::string_view key) {
  return j.is_object() && j.contains(key) && j.at(key).is_number_unsigned();
}

bool is_sealed(const json& j) { return is_text(j, "ct") && is_text(j, "iv"); }
// is_sealed() comes first because it also proves that j is an object, which the later lookups rely
// on. If argonParams is not an object, is_count() rejects it.
bool is_wrapped_secret(const json& j) {
  if (!is_sealed(j) || !is_text(j, "salt") || !j.contains("argonParams")) return false;
  const auto& p = j.at("argonParams");
  return is_count(p, "memoryCost") && is_count(p, "timeCost") && is_count(p, "parallelism");
}
bool is_wrapped_dek(const json& j) { return is_sealed(j) && is_text(j, "ephemeralPubKey"); }

}  // namespace

// route(), control() and the public methods of FakeSyncServer take the mutex. The other helpers
// here expect it to be held already, and since it is not recursive, locking it again inside them
// would be an error.
struct FakeSyncServer::Impl {
  struct Account {
    std::optional<json> keys;
    std::vector<Vault> vaults;
  };

  mutable std::mutex mutex;
  bool detached = false;
  bool refuse_unknown = false;
  std::size_t payload_limit = kDefaultPayloadLimit;
  // Number of coming PUTs to refuse with a made-up conflict; put() counts it down.
  int storm = 0;
  // Not touched by a reset, so a vault id from before a reset is not handed out again afterwards.
  int next_id = 1;
  // Several keys may point to one Account, which is how linked keys see the same vaults. The
  // transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, std::shared_ptr<Account>, std::less<>> accounts;  // by API key

  // Returns null only when the key is unknown and create is false.
  std::shared_ptr<Account> account_of(std::string_view key, bool create) {
    if (auto it = accounts.find(key); it != accounts.end()) return it->second;
    if (!create) return nullptr;
    auto a = std::make_shared<Account>();
    accounts.emplace(std::string(key), a);
    return a;
  }

  std::string new_vault_id() {
    char buf[40];
    // The fixed part has 24 characters and the padded number 12, which gives UUID-shaped text of
    // 36 characters. The first id ends in 000000000001.
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", next_id++);
    return buf;
  }

  // The pointer refers into the vector, so it must not be kept across adding a vault.
  Vault* find_vault(Account& a, std::string_view id) {
    for (auto& v : a.vaults)
      if (v.id == id) return &v;
    return nullptr;
  }

  // An empty result means the request does not belong to this fake. Everything under the prefix
  // gets an answer here, if only a 401 or 404, until the object is detached.
  std::optional<Reply> route(const RecordedRequest& r) {
    if (!std::string_view(r.path).starts_with(kPrefix)) return std::nullopt;
    std::lock_guard lock(mutex);
    if (detached) return std::nullopt;
    const auto auth = r.header("Authorization");
    // "Bearer " is 7 characters long, so a header of exactly that size carries an empty key and is
    // refused.
    if (!auth || !auth->starts_with("Bearer ") || auth->size() == 7) return error(401, "unauthorized");
    // By default an unknown key opens a new, empty account. With refuse_unknown set, only keys
    // that were added or linked, or already used, are accepted.
    auto account = account_of(std::string_view(*auth).substr(7), !refuse_unknown);
    if (!account) return error(401, "unauthorized");
    return serve(r, *account);
  }

  Reply serve(const RecordedRequest& r, Account& a) {
    const std::string_view path = r.path;
    if (path == "/sync/keys" && r.method == "GET") {
      if (!a.keys) return error(404, "no keys");
      return Reply::json(*a.keys);
    }
    if (path == "/sync/vaults" && r.method == "GET") {
      json list = json::array();
      for (const auto& v : a.vaults) {
        // The list leaves out the payload; a client fetches that through the vault's data path.
        list.push_back({{"id", v.id}, {"type", v.type}, {"dekWrap", v.dek_wrap}, {"schemaVersion", 1}, {"version", v.version}});
      }
      return Reply::json({{"vaults", list}});
    }
    if (path == "/sync/init" && r.method == "POST") return init(r, a);
    if (path == "/sync/vaults" && r.method == "POST") return create_vault(r, a);
    constexpr std::string_view vaults = "/sync/vaults/", data = "/data";
    // The size check demands a non-empty id. It also catches "/sync/vaults/data", which matches
    // both the prefix and the suffix because they share a slash: its 17 characters are fewer than
    // 13 + 5, and the length computed below would wrap around.
    if (path.starts_with(vaults) && path.ends_with(data) && path.size() > vaults.size() + data.size()) {
      const auto id = path.substr(vaults.size(), path.size() - vaults.size() - data.size());
      Vault* v = find_vault(a, id);
      if (!v) return error(404, "no such vault");
      if (r.method == "GET") {
        // The version in plain digits, without quotes, serves as the tag. At version 3, a header
        // of "3" gets a 304 without a payload.
        if (const auto tag = r.header("If-None-Match"); tag && *tag == std::to_string(v->version)) return Reply::status_only(304);
        return Reply::json({{"payloadSize", v->encrypted_payload.size()}, {"version", v->version}, {"encryptedPayload", v->encrypted_payload}});
      }
      if (r.method == "PUT") return put(r, *v);
    }
    return error(404, "not found");
  }

  // Replaces the payload only if the client names the current version. A conflict reply carries
  // the current version and payload, so the client can merge and try again without another GET.
  Reply put(const RecordedRequest& r, Vault& v) {
    auto body = parse_object(r.body);
    if (!body || !is_count(*body, "expectedVersion") || !is_text(*body, "encryptedPayload")) return error(400, "malformed body");
    const auto& payload = body->at("encryptedPayload").get_ref<const std::string&>();
    // Checked before the storm and the version, so an oversized payload neither uses up a storm
    // refusal nor changes the vault.
    if (payload.size() > payload_limit) return Reply::json({{"limitBytes", payload_limit}}, 413);
    if (storm > 0) {
      --storm;
      // Raising the version makes it look as if another client had written in between, though the
      // payload stays the same. With a storm of 2 and version 5, two PUTs get 409 with versions 6
      // and 7, and a third that expects 7 succeeds and makes it 8.
      ++v.version;
      return Reply::json({{"version", v.version}, {"encryptedPayload", v.encrypted_payload}}, 409);
    }
    if (body->at("expectedVersion").get<std::uint64_t>() != v.version) {
      return Reply::json({{"version", v.version}, {"encryptedPayload", v.encrypted_payload}}, 409);
    }
    v.encrypted_payload = payload;
    ++v.version;
    return Reply::json({{"newVersion", v.version}});
  }

  // Sets up an account once, storing the key bundle together with its personal vault. All checks
  // come before the first change, so a refused request leaves the account as it was and can be
  // repeated.
  Reply init(const RecordedRequest& r, Account& a) {
    if (a.keys) return error(409, "already initialized");
    auto body = parse_object(r.body);
    // Each contains() must stand before its at(), which throws on a missing field.
    if (!body || !is_text(*body, "publicKey") || !body->contains("encryptedPrivateKey") ||
        !is_sealed(body->at("encryptedPrivateKey")) || !body->contains("umkWrapPassword") ||
        !is_wrapped_secret(body->at("umkWrapPassword")) || !body->contains("umkWrapRecovery") ||
        !is_wrapped_secret(body->at("umkWrapRecovery")) || !body->contains("personalVaultDekWrap") ||
        !is_wrapped_dek(body->at("personalVaultDekWrap")) || !is_text(*body, "initialPayload")) {
      return error(400, "malformed body");
    }
    const auto& payload = body->at("initialPayload").get_ref<const std::string&>();
    if (payload.size() > payload_limit) return Reply::json({{"limitBytes", payload_limit}}, 413);
    a.keys = json{{"publicKey", body->at("publicKey")},
                  {"encryptedPrivateKey", body->at("encryptedPrivateKey")},
                  {"umkWrapPassword", body->at("umkWrapPassword")},
                  {"umkWrapRecovery", body->at("umkWrapRecovery")},
                  {"kdfVersion", 1}};
    Vault v{new_vault_id(), "personal", body->at("personalVaultDekWrap"), 1, payload};
    a.vaults.push_back(v);
    return Reply::json({{"vaultId", v.id}, {"vaultVersion", v.version}}, 201);
  }

  Reply create_vault(const RecordedRequest& r, Account& a) {
    auto body = parse_object(r.body);
    if (!body || !is_text(*body, "vaultType") || !body->contains("dekWrap") || !is_wrapped_dek(body->at("dekWrap")) ||
        !is_text(*body, "initialPayload")) {
      return error(400, "malformed body");
    }
    // The order of checks decides the status: an unknown type gives 400 even without keys, missing
    // keys give 412, and an existing vault gives 409 before the payload size is looked at.
    if (body->at("vaultType") != "text_snippets") return error(400, "unknown vault type");
    if (!a.keys) return error(412, "user keys required");
    for (const auto& v : a.vaults) {
      // An account holds one vault of this type through this call. The reply names the existing
      // id, so the client can go on with that vault.
      if (v.type == "text_snippets") return Reply::json({{"vaultId", v.id}}, 409);
    }
    const auto& payload = body->at("initialPayload").get_ref<const std::string&>();
    if (payload.size() > payload_limit) return Reply::json({{"limitBytes", payload_limit}}, 413);
    Vault v{new_vault_id(), "text_snippets", body->at("dekWrap"), 1, payload};
    a.vaults.push_back(v);
    return Reply::json({{"vaultId", v.id}, {"vaultVersion", v.version}}, 201);
  }

  // Linked keys each get their own entry with the same contents. An account without keys shows
  // null.
  json state_json() const {
    json out = json::object();
    for (const auto& [key, a] : accounts) {
      json vaults = json::array();
      for (const auto& v : a->vaults) {
        vaults.push_back({{"id", v.id}, {"type", v.type}, {"version", v.version}, {"payloadSize", v.encrypted_payload.size()}});
      }
      out[key] = {{"keys", a->keys ? *a->keys : json(nullptr)}, {"vaults", vaults}};
    }
    return out;
  }

  std::optional<Reply> control(const RecordedRequest& r) {
    if (!std::string_view(r.path).starts_with(kControlPrefix)) return std::nullopt;
    const auto cmd = std::string_view(r.path).substr(kControlPrefix.size());
    std::lock_guard lock(mutex);
    if (detached) return std::nullopt;
    if (cmd == "state" && r.method == "GET") return Reply::json(state_json());
    if (r.method != "POST") return error(400, "unknown control request");
    // An empty body counts as an empty object, so commands such as reset can be posted without
    // one.
    auto body = parse_object(r.body.empty() ? "{}" : r.body);
    if (!body) return error(400, "body is not a JSON object");
    if (cmd == "reset") {
      accounts.clear();
      refuse_unknown = false;
      payload_limit = kDefaultPayloadLimit;
      storm = 0;
    } else if (cmd == "link" && is_text(*body, "apiKey") && is_text(*body, "to")) {
      // The target account is created if it does not exist. A key that already had an account now
      // points to the target instead, and its old account is dropped unless another key still
      // refers to it.
      accounts[body->at("apiKey").get<std::string>()] = account_of(body->at("to").get<std::string>(), true);
    } else if (cmd == "refuse-unknown-keys") {
      // Without a "refuse" field the command switches refusal on; {"refuse": false} switches it
      // off.
      refuse_unknown = body->value("refuse", true);
    } else if (cmd == "limit" && is_count(*body, "bytes")) {
      payload_limit = body->at("bytes").get<std::size_t>();
    } else if (cmd == "conflict-storm" && is_count(*body, "count")) {
      storm = body->at("count").get<int>();
    } else {
      // Also reached by a known command whose required field is missing or has the wrong type.
      return error(400, "unknown control request");
    }
    return Reply::json({{"ok", true}});
  }
};

// The lambdas hold the shared state rather than this, so a request that arrives after destruction
// still finds a valid mutex and flag.
FakeSyncServer::FakeSyncServer(FakeApiServer& api) : api_(api), impl_(std::make_shared<Impl>()) {
  api_.add_route([impl = impl_](const RecordedRequest& r) { return impl->route(r); });
  api_.add_control_route([impl = impl_](const RecordedRequest& r) { return impl->control(r); });
}

// Taking the lock waits for a request in progress. From then on both routes return nothing, as if
// they were not registered.
FakeSyncServer::~FakeSyncServer() {
  std::lock_guard lock(impl_->mutex);
  impl_->detached = true;
}

void FakeSyncServer::link_key(std::string_view api_key, std::string_view existing_key) {
  std::lock_guard lock(impl_->mutex);
  impl_->accounts[std::string(api_key)] = impl_->account_of(existing_key, true);
}

void FakeSyncServer::refuse_unknown_keys(bool refuse) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_unknown = refuse;
}

// Needed for a fresh key when unknown keys are refused. An existing account is left unchanged.
void FakeSyncServer::add_account(std::string_view api_key) {
  std::lock_guard lock(impl_->mutex);
  impl_->account_of(api_key, true);
}

void FakeSyncServer::reset() {
  std::lock_guard lock(impl_->mutex);
  impl_->accounts.clear();
  impl_->refuse_unknown = false;
  impl_->payload_limit = kDefaultPayloadLimit;
  impl_->storm = 0;
}

void FakeSyncServer::set_payload_limit(std::size_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->payload_limit = bytes;
}

void FakeSyncServer::conflict_storm(int count) {
  std::lock_guard lock(impl_->mutex);
  impl_->storm = count;
}

// Empty both for an unknown key and for an account that has not been initialized. Looking does not
// create an account.
std::optional<nlohmann::ordered_json> FakeSyncServer::keys(std::string_view api_key) const {
  std::lock_guard lock(impl_->mutex);
  auto a = impl_->account_of(api_key, false);
  if (!a) return std::nullopt;
  return a->keys;
}

// Returns a copy, so later requests do not change it.
std::optional<FakeSyncServer::Vault> FakeSyncServer::vault(std::string_view api_key, std::string_view type) const {
  std::lock_guard lock(impl_->mutex);
  auto a = impl_->account_of(api_key, false);
  if (!a) return std::nullopt;
  for (const auto& v : a->vaults)
    if (v.type == type) return v;
  return std::nullopt;
}

// Matches by id, not by type, and stores the vault as given, including its version. The payload
// limit and the need for keys are not checked here.
void FakeSyncServer::set_vault(std::string_view api_key, const Vault& vault) {
  std::lock_guard lock(impl_->mutex);
  auto a = impl_->account_of(api_key, true);
  if (Vault* v = impl_->find_vault(*a, vault.id)) {
    *v = vault;
  } else {
    a->vaults.push_back(vault);
  }
}

// Unlike the init request, this replaces existing keys and adds no personal vault.
void FakeSyncServer::set_keys(std::string_view api_key, nlohmann::ordered_json bundle) {
  std::lock_guard lock(impl_->mutex);
  impl_->account_of(api_key, true)->keys = std::move(bundle);
}

// Reads the API server's record of requests, not the shared state, so reset() does not empty this
// list. Control requests have a different prefix and are left out.
std::vector<RecordedRequest> FakeSyncServer::sync_requests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : api_.requests()) {
    if (std::string_view(r.path).starts_with(kPrefix)) out.push_back(std::move(r));
  }
  return out;
}

nlohmann::ordered_json FakeSyncServer::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state_json();
}

}  // namespace kestavion_testing
