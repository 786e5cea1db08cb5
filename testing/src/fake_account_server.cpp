/*
 * Answers login and account requests from an in-memory table of accounts and issued keys, through
 * two routes hooked into a FakeApiServer. A login checks the password, issues a random key and
 * links it in the sync server to an anchor derived from the address; the account route later
 * accepts that key as a bearer token. The routes share the state by shared_ptr and may outlive the
 * server object, whose destructor sets a flag that makes them decline. One mutex guards the table:
 * the public methods and the two route functions take it, and the helpers they call expect it
 * held.
 */
#include "kestavion_testing/fake_account_server.hpp"

#include "fake_json.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <random>

namespace kestavion_testing {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kControlPrefix = "/__fake/account/";
constexpr std::string_view kCreatedAt = "2026-01-15T09:30:00.000Z";

using fake_json::error;
using fake_json::is_text;
using fake_json::parse_object;

// "kv_" and 32 random hex digits, as the service's keys begin with the product's initials.
std::string new_key() {
  // The generator is shared by all server objects in the process, whose own mutexes do not exclude
  // one another.
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(mutex);
  // Zero padding keeps each key at 35 characters: a draw of 255 becomes 00000000000000ff.
  return fmt::format("kv_{:016x}{:016x}", random(), random());
}

}  // namespace

struct FakeAccountServer::Impl {
  struct Entry {
    Account account;
    std::vector<IssuedKey> keys;
  };

  explicit Impl(FakeSyncServer& s) : sync(s) {}

  FakeSyncServer& sync;
  mutable std::mutex mutex;
  bool detached = false;
  // std::less<> lets find() take a string_view without building a string.
  std::map<std::string, Entry, std::less<>> accounts;  // by e-mail address

  // The sync account of an address: an anchor key that no login hands out.
  static std::string sync_anchor(std::string_view email) { return fmt::format("account:{}", email); }

  // Adding a known address again replaces its account data but keeps the keys already issued. The
  // address is read as map key before the move empties it.
  void add(Account a) {
    auto& entry = accounts[a.email];
    entry.account = std::move(a);
  }

  // nullopt declines the request, so that the API server asks its next route and answers 404 if
  // none takes it.
  std::optional<Reply> route(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    if (detached) return std::nullopt;
    if (r.path == kLogin && r.method == "POST") return login(r);
    if (r.path == kAccount && r.method == "GET") return account(r);
    return std::nullopt;
  }

  Reply login(const RecordedRequest& r) {
    auto body = parse_object(r.body);
    if (!body || !is_text(*body, "email") || !is_text(*body, "password") || !is_text(*body, "deviceName")) {
      return error(400, "invalid-request");
    }
    auto it = accounts.find(body->at("email").get<std::string>());
    // An unknown address and a wrong password get the same answer; the unverified state shows only
    // after the right password.
    if (it == accounts.end() || it->second.account.password != body->at("password").get<std::string>()) {
      return error(401, "invalid-credentials");
    }
    if (!it->second.account.verified) return error(403, "email-not-verified");
    IssuedKey key{new_key(), body->at("deviceName").get<std::string>(), false};
    // Each login of an address links its new key to the same anchor, so the keys of two devices
    // belong to one sync account.
    sync.link_key(key.api_key, sync_anchor(it->first));
    it->second.keys.push_back(key);
    return Reply::json({{"apiKey", key.api_key}});
  }

  Reply account(const RecordedRequest& r) {
    const auto auth = r.header("Authorization");
    if (auth && auth->starts_with("Bearer ")) {
      // Drops the seven characters of "Bearer ", whose case must match exactly.
      const auto key = std::string_view(*auth).substr(7);
      for (const auto& [email, entry] : accounts) {
        for (const auto& k : entry.keys) {
          if (k.api_key != key || k.revoked) continue;
          return Reply::json({{"user",
                               {{"name", entry.account.name},
                                {"email", email},
                                {"emailVerified", entry.account.verified},
                                {"createdAt", kCreatedAt}}}});
        }
      }
    }
    return error(401, "unauthorized");
  }

  // The key stays in the table, marked, so keys() and the state still list it. An unknown key
  // changes nothing.
  void revoke(std::string_view api_key) {
    for (auto& [email, entry] : accounts) {
      for (auto& k : entry.keys) {
        if (k.api_key == api_key) k.revoked = true;
      }
    }
  }

  json state_json() const {
    json out = json::array();
    for (const auto& [email, entry] : accounts) {
      json keys = json::array();
      for (const auto& k : entry.keys) {
        keys.push_back({{"apiKey", k.api_key}, {"deviceName", k.device_name}, {"revoked", k.revoked}});
      }
      out.push_back({{"email", email}, {"name", entry.account.name}, {"verified", entry.account.verified}, {"keys", keys}});
    }
    return out;
  }

  // The command is what follows the prefix: /__fake/account/add gives "add". Paths outside the
  // prefix are declined before the lock is taken.
  std::optional<Reply> control(const RecordedRequest& r) {
    if (!std::string_view(r.path).starts_with(kControlPrefix)) return std::nullopt;
    const auto cmd = std::string_view(r.path).substr(kControlPrefix.size());
    std::lock_guard lock(mutex);
    if (detached) return std::nullopt;
    if (cmd == "state" && r.method == "GET") return Reply::json(state_json());
    if (r.method != "POST") return error(400, "unknown control request");
    auto body = parse_object(r.body.empty() ? "{}" : r.body);
    if (!body) return error(400, "body is not a JSON object");
    if (cmd == "add" && is_text(*body, "email") && is_text(*body, "password")) {
      Account a{body->at("email").get<std::string>(), body->at("password").get<std::string>()};
      if (is_text(*body, "name")) a.name = body->at("name").get<std::string>();
      if (body->contains("verified") && body->at("verified").is_boolean()) a.verified = body->at("verified").get<bool>();
      add(std::move(a));
    } else if (cmd == "revoke" && is_text(*body, "apiKey")) {
      revoke(body->at("apiKey").get<std::string>());
    } else {
      return error(400, "unknown control request");
    }
    return Reply::json({{"ok", true}});
  }
};

// The routes hold copies of the shared_ptr but reach the sync server by plain reference, so this
// object must be destroyed before the sync server.
FakeAccountServer::FakeAccountServer(FakeApiServer& api, FakeSyncServer& sync) : impl_(std::make_shared<Impl>(sync)) {
  api.add_route([impl = impl_](const RecordedRequest& r) { return impl->route(r); });
  api.add_control_route([impl = impl_](const RecordedRequest& r) { return impl->control(r); });
}

FakeAccountServer::~FakeAccountServer() {
  // Taking the mutex waits for a route that is still running; later calls see the flag and leave
  // the sync server alone.
  std::lock_guard lock(impl_->mutex);
  impl_->detached = true;
}

void FakeAccountServer::add_account(Account account) {
  std::lock_guard lock(impl_->mutex);
  impl_->add(std::move(account));
}

void FakeAccountServer::revoke(std::string_view api_key) {
  std::lock_guard lock(impl_->mutex);
  impl_->revoke(api_key);
}

// Returns copies, revoked keys included, and an empty list for an unknown address.
std::vector<FakeAccountServer::IssuedKey> FakeAccountServer::keys(std::string_view email) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->accounts.find(email);
  return it == impl_->accounts.end() ? std::vector<IssuedKey>{} : it->second.keys;
}

nlohmann::ordered_json FakeAccountServer::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state_json();
}

}  // namespace kestavion_testing
