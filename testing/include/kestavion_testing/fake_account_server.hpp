#pragma once
// The account side of the fake API server, as the pages meet it: the desktop login that hands out
// a key per device, and the account query. Every key a login hands out belongs to that address's
// sync account (FakeSyncServer), so two devices with one login share their vaults.
//
//   kestavion_testing::FakeApiServer api;
//   kestavion_testing::FakeSyncServer sync(api);
//   kestavion_testing::FakeAccountServer accounts(api, sync);
//   accounts.add_account({.email = "ada@beispiel.de", .password = "geheim"});
//   ... POST /auth/desktop-login {"email","password","deviceName"} -> {"apiKey":"kv_..."}
//   accounts.revoke(key);                                  // GET /account/me with it: 401
//
// Login answers: 200 {"apiKey"} for a known address with its password and a confirmed address;
// 401 {"error":"invalid-credentials"} for an unknown address or a wrong password; 403
// {"error":"email-not-verified"} for an unconfirmed address; 400 {"error":"invalid-request"} for a
// body without the three texts. GET /account/me: 200 {"user":{"name","email","emailVerified",
// "createdAt"}} for a handed-out key that was not revoked, else 401 {"error":"unauthorized"}.
// Other answers (a 500, a body that is not JSON, a dropped connection) are scripted through
// FakeApiServer::script, which takes precedence over these routes.
//
// With the API server's control endpoints on (the standalone executable):
//   POST /__fake/account/add     {"email","password","name","verified"}
//   POST /__fake/account/revoke  {"apiKey"}
//   GET  /__fake/account/state   the accounts with their keys and device names
#include "kestavion_testing/fake_api_server.hpp"
#include "kestavion_testing/fake_sync_server.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_testing {

class FakeAccountServer {
 public:
  static constexpr std::string_view kLogin = "/auth/desktop-login";
  static constexpr std::string_view kAccount = "/account/me";

  struct Account {
    std::string email;
    std::string password;
    std::string name = "Test Nutzer";
    bool verified = true;
  };

  struct IssuedKey {
    std::string api_key;
    std::string device_name;
    bool revoked = false;
  };

  FakeAccountServer(FakeApiServer& api, FakeSyncServer& sync);
  ~FakeAccountServer();
  FakeAccountServer(const FakeAccountServer&) = delete;
  FakeAccountServer& operator=(const FakeAccountServer&) = delete;

  // Adds the account, or replaces the one with that address (its keys stay).
  void add_account(Account account);
  // Answers 401 for that key from now on.
  void revoke(std::string_view api_key);
  // The keys handed out for that address, in order.
  std::vector<IssuedKey> keys(std::string_view email) const;

  // Everything as JSON (the control endpoint's answer).
  nlohmann::ordered_json state() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestavion_testing
