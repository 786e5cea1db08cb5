// The fake sync server's own rules (accounts by key, versions, limits) and its control endpoints,
// exercised over HTTP as the standalone executable is used.
#include "kestavion_testing/fake_sync_server.hpp"

#include "fake_call.hpp"
#include "kestavion_base/http.hpp"

#include <gtest/gtest.h>

namespace http = kestavion_base::http;
using kestavion_testing::FakeApiServer;
using kestavion_testing::FakeSyncServer;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

using fake_call::call;

const json kDek = {{"ct", "a"}, {"iv", "b"}, {"ephemeralPubKey", "c"}};
const json kWrap = {{"ct", "a"}, {"iv", "b"}, {"salt", "c"}, {"argonParams", {{"memoryCost", 8}, {"timeCost", 1}, {"parallelism", 1}}}};

// Each call returns a fresh object, so a test can erase a field from its copy without changing
// later requests.
json init_body() {
  return {{"publicKey", "cHVi"}, {"encryptedPrivateKey", {{"ct", "a"}, {"iv", "b"}}}, {"umkWrapPassword", kWrap},
          {"umkWrapRecovery", kWrap}, {"personalVaultDekWrap", kDek}, {"initialPayload", "p1"}};
}

}  // namespace

// The steps build on one another: each PUT relies on the version left by the ones before, and the
// request count near the end includes every /sync request up to there.
TEST(FakeSyncServer, AccountsVaultsVersionsAndControl) {
  FakeApiServer server({.control = true});
  FakeSyncServer sync(server);
  const auto G = http::Method::Get;
  const auto P = http::Method::Post;

  // No key gives 401, a key without an account 404, and adding a vault before the account is
  // initialised 412.
  EXPECT_EQ(call(server, G, "/sync/keys", std::nullopt).status, 401);
  EXPECT_EQ(call(server, G, "/sync/keys", "a").status, 404);
  EXPECT_EQ(call(server, P, "/sync/vaults", "a", json{{"vaultType", "text_snippets"}, {"dekWrap", kDek}, {"initialPayload", "s"}}).status, 412);
  // The refused init must leave no account behind: the complete one that follows still gets 201,
  // and its repeat 409.
  auto bad = init_body();
  bad.erase("umkWrapRecovery");
  EXPECT_EQ(call(server, P, "/sync/init", "a", bad).status, 400);
  auto init = call(server, P, "/sync/init", "a", init_body());
  ASSERT_EQ(init.status, 201);
  const std::string data = "/sync/vaults/" + init.body["vaultId"].get<std::string>() + "/data";
  EXPECT_EQ(call(server, P, "/sync/init", "a", init_body()).status, 409);

  // A linked key sees the same account; another key its own.
  EXPECT_EQ(call(server, P, "/__fake/sync/link", std::nullopt, json{{"apiKey", "b"}, {"to", "a"}}).status, 200);
  // Key b never ran init, so this answer can come only from a's account.
  EXPECT_EQ(call(server, G, "/sync/keys", "b").body["kdfVersion"], 1);
  EXPECT_EQ(call(server, G, "/sync/vaults", "c").body, (json{{"vaults", json::array()}}));

  // Versions, the conditional fetch and the conflict answer.
  EXPECT_EQ(call(server, G, data, "b", std::nullopt, "1").status, 304);
  // A new vault is at version 1, so the tag "1" above was current, while "0" is stale and brings
  // the payload.
  EXPECT_EQ(call(server, G, data, "b", std::nullopt, "0").body["encryptedPayload"], "p1");
  EXPECT_EQ(call(server, http::Method::Put, data, "b", json{{"expectedVersion", 1}, {"encryptedPayload", "p2"}}).body,
            (json{{"newVersion", 2}}));
  // b has moved the vault from 1 to 2, so a's write, still expecting 1, is refused; the answer
  // carries the current version and payload for a to merge.
  EXPECT_EQ(call(server, http::Method::Put, data, "a", json{{"expectedVersion", 1}, {"encryptedPayload", "p3"}}).body,
            (json{{"version", 2}, {"encryptedPayload", "p2"}}));
  // A count of 1 makes the next PUT conflict although it names the right version, 2. The version
  // moves on to 3 while the payload stays p2, as the checks below confirm.
  EXPECT_EQ(call(server, P, "/__fake/sync/conflict-storm", std::nullopt, json{{"count", 1}}).status, 200);
  auto storm = call(server, http::Method::Put, data, "a", json{{"expectedVersion", 2}, {"encryptedPayload", "p3"}});
  EXPECT_EQ(storm.status, 409);
  EXPECT_EQ(storm.body["version"], 3);
  // The version 3 sent next is right, so the refusal is due to size alone: p4 is two bytes against
  // a limit of one.
  EXPECT_EQ(call(server, P, "/__fake/sync/limit", std::nullopt, json{{"bytes", 1}}).status, 200);
  EXPECT_EQ(call(server, http::Method::Put, data, "a", json{{"expectedVersion", 3}, {"encryptedPayload", "p4"}}).body,
            (json{{"limitBytes", 1}}));

  auto state = call(server, G, "/__fake/sync/state", std::nullopt).body;
  EXPECT_EQ(state["a"]["vaults"][0]["version"], 3);
  EXPECT_EQ(sync.vault("b", "personal")->encrypted_payload, "p2");
  // Refused requests count too: six up to the repeated init, two reads by b and c, four on the
  // data path, then the storm and limit PUTs, 6 + 2 + 4 + 2 = 14.
  EXPECT_EQ(sync.sync_requests().size(), 14u);  // control requests are not recorded

  EXPECT_EQ(call(server, P, "/__fake/sync/refuse-unknown-keys", std::nullopt, json::object()).status, 200);
  EXPECT_EQ(call(server, G, "/sync/keys", "neu").status, 401);
  EXPECT_EQ(call(server, G, "/sync/keys", "a").status, 200);
  EXPECT_EQ(call(server, P, "/__fake/sync/reset", std::nullopt).status, 200);
  // The 404, not 401, shows that reset dropped both the account and the refusal of unknown keys.
  EXPECT_EQ(call(server, G, "/sync/keys", "a").status, 404);
}
