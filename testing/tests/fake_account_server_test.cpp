// The fake account server's login and account query, its control endpoints, and the CORS answers
// the pages of the program need, exercised over HTTP as the browser tests use them.
#include "kestavion_testing/fake_account_server.hpp"

#include "fake_call.hpp"
#include "kestavion_base/http.hpp"

#include <httplib.h>
#include <gtest/gtest.h>

namespace http = kestavion_base::http;
using kestavion_testing::FakeAccountServer;
using kestavion_testing::FakeApiServer;
using kestavion_testing::FakeSyncServer;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

using fake_call::call;

// The login body as the desktop program sends it. The device name is required, and it comes back
// later in the list of issued keys.
json login(std::string email, std::string password) {
  return {{"email", std::move(email)}, {"password", std::move(password)}, {"deviceName", "Kestavion Desktop (5.3.2026)"}};
}

}  // namespace

// Follows one account from refused logins through two devices to a revoked key. The account fake
// is given the sync fake as well, since a key handed out at login has to open the sync account.
TEST(FakeAccountServer, LoginsHandOutKeysOfOneSyncAccount) {
  FakeApiServer server({.control = true});
  FakeSyncServer sync(server);
  FakeAccountServer accounts(server, sync);
  // `verified` is left out here, and the login and emailVerified below show that it defaults to
  // true; the second account turns it off.
  accounts.add_account({.email = "ada@beispiel.de", .password = "geheim"});
  accounts.add_account({.email = "neu@beispiel.de", .password = "geheim", .verified = false});
  const auto P = http::Method::Post;
  const auto G = http::Method::Get;
  const std::string path(FakeAccountServer::kLogin);

  // Refusals, each with the reason the login screen knows.
  const struct {
    const char* name;
    json body;
    int status;
    const char* error;
  } refusals[] = {
      {"wrong password", login("ada@beispiel.de", "falsch"), 401, "invalid-credentials"},
      {"unknown address", login("wer@beispiel.de", "geheim"), 401, "invalid-credentials"},
      {"address sent with spaces", login(" ada@beispiel.de", "geheim"), 401, "invalid-credentials"},
      {"unconfirmed address", login("neu@beispiel.de", "geheim"), 403, "email-not-verified"},
      {"no device name", json{{"email", "ada@beispiel.de"}, {"password", "geheim"}}, 400, "invalid-request"},
  };
  for (const auto& r : refusals) {
    // Names the row in a failure message. The checks in the loop are EXPECTs, so one bad row does
    // not hide the others.
    SCOPED_TRACE(r.name);
    auto c = call(server, P, path, std::nullopt, r.body);
    EXPECT_EQ(c.status, r.status);
    // The extra parentheses are needed: a macro would take the comma inside the braces as the
    // start of another argument.
    EXPECT_EQ(c.body, (json{{"error", r.error}}));
  }
  // The refused attempts must not have left a key behind.
  EXPECT_TRUE(accounts.keys("ada@beispiel.de").empty());

  // Two devices: two keys, one sync account (a vault made with the first is seen with the second).
  auto first = call(server, P, path, std::nullopt, login("ada@beispiel.de", "geheim"));
  auto second = call(server, P, path, std::nullopt, login("ada@beispiel.de", "geheim"));
  ASSERT_EQ(first.status, 200);
  // at() throws when the field is missing, so a refused login ends the test here and not with an
  // empty key further down.
  const auto key1 = first.body.at("apiKey").get<std::string>();
  const auto key2 = second.body.at("apiKey").get<std::string>();
  EXPECT_TRUE(key1.starts_with("kv_"));
  EXPECT_NE(key1, key2);
  // Written with the first key and read with the second: equal results mean both lead to the same
  // sync account.
  sync.set_keys(key1, json{{"publicKey", "cHVi"}});
  EXPECT_EQ(sync.keys(key2), sync.keys(key1));

  // The account query knows handed-out keys until they are revoked.
  auto me = call(server, G, "/account/me", key1);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body["user"]["email"], "ada@beispiel.de");
  EXPECT_EQ(me.body["user"]["emailVerified"], true);
  // An unknown key and no key at all get the same 401.
  EXPECT_EQ(call(server, G, "/account/me", "kv_unknown").status, 401);
  EXPECT_EQ(call(server, G, "/account/me", std::nullopt).status, 401);
  // Revoking concerns this one key. The second device keeps its access, as the 200 for key2 shows.
  accounts.revoke(key1);
  EXPECT_EQ(call(server, G, "/account/me", key1).status, 401);
  EXPECT_EQ(call(server, G, "/account/me", key2).status, 200);

  const auto issued = accounts.keys("ada@beispiel.de");
  // A revoked key stays in the list, in the order of issue, so there are still two. This is an
  // ASSERT because the entries are indexed next.
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(issued[0].device_name, "Kestavion Desktop (5.3.2026)");
  EXPECT_TRUE(issued[0].revoked);

  // A scripted answer goes first.
  server.script("POST", path, {kestavion_testing::Reply::text(500, "<html>kaputt</html>", "text/html")});
  // The same credentials gave 200 above, so the 500 can come only from the script.
  EXPECT_EQ(call(server, P, path, std::nullopt, login("ada@beispiel.de", "geheim")).status, 500);
}

// Runs the account's whole life over HTTP alone: add, log in, revoke, read the state. The server
// is built with `control` on for these paths.
TEST(FakeAccountServer, ControlEndpoints) {
  FakeApiServer server({.control = true});
  FakeSyncServer sync(server);
  FakeAccountServer accounts(server, sync);
  const auto P = http::Method::Post;
  EXPECT_EQ(call(server, P, "/__fake/account/add", std::nullopt,
                 json{{"email", "b@beispiel.de"}, {"password", "pw"}, {"name", "Bea"}, {"verified", true}})
                .status,
            200);
  // The key is new on each run, so it is taken from the answer and used again for the revocation
  // and the expected state.
  auto key = call(server, P, std::string(FakeAccountServer::kLogin), std::nullopt, login("b@beispiel.de", "pw"))
                 .body.at("apiKey")
                 .get<std::string>();
  EXPECT_EQ(call(server, P, "/__fake/account/revoke", std::nullopt, json{{"apiKey", key}}).status, 200);
  auto state = call(server, http::Method::Get, "/__fake/account/state", std::nullopt);
  // Compares the complete state, so a missing or additional field fails too. In the nested braces
  // the outer level is the array, the next its single account, and the innermost are name and
  // value pairs.
  EXPECT_EQ(state.body, (json::array({{{"email", "b@beispiel.de"},
                                        {"name", "Bea"},
                                        {"verified", true},
                                        {"keys", json::array({{{"apiKey", key},
                                                               {"deviceName", "Kestavion Desktop (5.3.2026)"},
                                                               {"revoked", true}}})}}})));
  // A body with no password is refused with 400.
  EXPECT_EQ(call(server, P, "/__fake/account/add", std::nullopt, json{{"email", "x"}}).status, 400);
}

// The pages' origin may read answers (preflight and headers); another origin gets nothing to read.
TEST(FakeAccountServer, CorsForThePagesOnly) {
  // No account fake is attached: the CORS headers are the API server's own work, whatever path is
  // asked for.
  FakeApiServer server;
  httplib::Client client("127.0.0.1", server.port());
  // What a browser sends by itself before a cross-origin GET that carries an Authorization header.
  const httplib::Headers preflight{{"Origin", "http://127.0.0.1:4567"},
                                   {"Access-Control-Request-Method", "GET"},
                                   {"Access-Control-Request-Headers", "authorization"}};
  auto options = client.Options("/account/me", preflight);
  // The result is empty when no answer arrived, so this must stop the test before the result is
  // dereferenced.
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204);
  // The answer repeats the exact origin, port included, and not a wildcard.
  EXPECT_EQ(options->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:4567");
  EXPECT_EQ(options->get_header_value("Access-Control-Allow-Headers"), "authorization");
  EXPECT_EQ(server.requests().size(), 0u);  // preflights are not recorded

  // The actual request needs the header as well; after a good preflight a browser would still
  // withhold an answer without it.
  auto get = client.Get("/account/me", httplib::Headers{{"Origin", "http://127.0.0.1:4567"}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:4567");

  for (const char* origin : {"https://evil.example", "http://127.0.0.1:", "http://127.0.0.1:80/x", "null"}) {
    SCOPED_TRACE(origin);
    auto foreign = client.Options("/auth/desktop-login", httplib::Headers{{"Origin", origin}});
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));
    EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Methods"));
    // The POST is still answered; the absent header is what keeps a page in a browser from reading
    // it.
    auto post = client.Post("/auth/desktop-login", httplib::Headers{{"Origin", origin}}, "{}", "application/json");
    ASSERT_TRUE(post);
    EXPECT_FALSE(post->has_header("Access-Control-Allow-Origin"));
  }
}
