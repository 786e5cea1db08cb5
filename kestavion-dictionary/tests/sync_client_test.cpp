/*
 * Checks the vault sync client over HTTP against a fake server: the requests it sends, how it
 * turns each status and body into a result or an error, and how it copes with odd addresses, slow
 * or dropped connections and large bodies. A test first gives the server a reply for a method and
 * path, then calls the client, then compares the result or the recorded request. Replies must
 * therefore be in place before the call. The client is a template over a side, dictionary or
 * snippets, and the status table runs both because some statuses read differently on each.
 */
#include "kestavion_testing/error_text.hpp"
#include "kestavion_dictionary/sync_client.hpp"
#include "kestavion_platform/env.hpp"
#include "kestavion_testing/fake_api_server.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace kestavion_dictionary::sync_client;
using kestavion_testing::FakeApiServer;
using kestavion_testing::Reply;
using namespace std::chrono_literals;

using kestavion_testing::error_text;

namespace {

// The id inside this path has to match the "v-1" passed to the vault calls, or the prepared
// replies are not found.
constexpr const char* kVaultPath = "/sync/vaults/v-1/data";

// Serves as both wrapped keys in keys_json. The memoryCost of 8 is read back in the lenient
// reading test.
const nlohmann::ordered_json kWrappedSecret = {
    {"ct", "Y3Q="}, {"iv", "aXY="}, {"salt", "c2FsdA=="}, {"argonParams", {{"memoryCost", 8}, {"timeCost", 1}, {"parallelism", 1}}}};
const nlohmann::ordered_json kDekWrap = {{"ct", "Y3Q="}, {"iv", "aXY="}, {"ephemeralPubKey", "ZXBr"}};

// Builds a new object on each call, so a test can add keys to its copy without changing what other
// tests serve.
nlohmann::ordered_json keys_json() {
  return {{"publicKey", "cHVi"},
          {"encryptedPrivateKey", {{"ct", "Y3Q="}, {"iv", "aXY="}}},
          {"umkWrapPassword", kWrappedSecret},
          {"umkWrapRecovery", kWrappedSecret},
          {"kdfVersion", 1}};
}

// The suffix goes straight behind the server's address, which lets a test produce a base URL
// ending in a slash. The 10 s limit leaves ordinary replies ample time; the timeout test builds
// its own client with a shorter one.
template <Side S>
BasicSyncClient<S> client_for(const FakeApiServer& server, std::string base_suffix = "") {
  auto c = BasicSyncClient<S>::build(ClientConfig{server.base_url() + base_suffix, "key-1", 10s});
  EXPECT_TRUE(c);
  return std::move(*c);
}

// Runs one operation of either client and gives its error text, or "ok" and what it returned.
template <class Client>
using Op = std::function<std::string(const Client&)>;

// Flattens a result into one string, so that successes and errors fit the same table column.
// Callers name T explicitly because it cannot be deduced from a lambda passed as the
// std::function; E still comes from the result.
template <class T, class E>
std::string outcome(const std::expected<T, E>& r, const std::function<std::string(const T&)>& show) {
  return r ? "ok " + show(*r) : r.error().display();
}

// An empty optional is a success here, not an error: it is what a 404 on the keys gives, and
// prints as "none".
std::string show_keys(const std::optional<KeysBundle>& k) { return k ? "bundle " + k->public_key : "none"; }
// An empty optional means the server answered 304 to the version the caller already has.
std::string show_data(const std::optional<VaultData>& d) {
  return d ? "v" + std::to_string(d->version) + " " + d->encrypted_payload : "unchanged";
}

}  // namespace

// What each request looks like on the wire.
TEST(SyncClient, RequestBytes) {
  // Defaults rather than scripted replies, since the vault data is fetched twice with the same
  // method and path.
  FakeApiServer server;
  server.set_default("GET", "/sync/keys", Reply::json(keys_json()));
  server.set_default("GET", kVaultPath, Reply::json({{"payloadSize", 3}, {"version", 17}, {"encryptedPayload", "abc"}}));
  server.set_default("PUT", kVaultPath, Reply::json({{"newVersion", 8}}));
  server.set_default("POST", "/sync/init", Reply::json({{"vaultId", "v-1"}, {"vaultVersion", 1}}, 201));
  server.set_default("POST", "/sync/vaults", Reply::json({{"vaultId", "v-2"}, {"vaultVersion", 1}}, 201));
  const auto dict = client_for<Side::Dictionary>(server);
  const auto snip = client_for<Side::Snippets>(server);

  ASSERT_TRUE(dict.get_keys());
  ASSERT_TRUE(dict.get_vault_data("v-1", std::nullopt));
  ASSERT_TRUE(dict.get_vault_data("v-1", 17));
  // The 7 sent is the version the caller expects to replace; the 8 returned is the newVersion of
  // the reply, not a locally computed increment.
  EXPECT_EQ(*dict.put_vault_data("v-1", 7, "c2VhbGVk"), 8u);
  // The three numbers are memory cost, time cost and parallelism in that order, as the expected
  // body below spells out.
  const kestavion_vault_crypto::WrappedSecret ws{"Y3Q=", "aXY=", "c2FsdA==", {19456, 2, 1}};
  const kestavion_vault_crypto::WrappedDek dek{"a", "b", "c"};
  ASSERT_TRUE(dict.init_account(InitRequest{"cHVi", {"ct", "iv"}, ws, ws, dek, "cGF5"}));
  ASSERT_TRUE(snip.create_vault(CreateVaultRequest{"text_snippets", dek, "cGF5"}));

  const auto reqs = server.requests();
  // An assertion, because the checks below index the list by the order of the calls and would run
  // past its end if a request were absent.
  ASSERT_EQ(reqs.size(), 6u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Authorization"), "Bearer key-1") << r.path;
    EXPECT_EQ(r.header("User-Agent"), "kestavion/0.7.2") << r.path;
    // Compares two booleans: the header must be there on PUT and POST and must be absent on GET.
    EXPECT_EQ(r.header("Content-Type").has_value(), r.method != "GET") << r.path;
  }
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "GET /sync/keys");
  // Without a known version the request is unconditional. With 17 the header carries the bare
  // number, without the quotes usual for an entity tag.
  EXPECT_FALSE(reqs[1].header("If-None-Match"));
  EXPECT_EQ(reqs[2].header("If-None-Match"), "17");
  EXPECT_EQ(reqs[3].method, "PUT");
  EXPECT_EQ(reqs[3].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[3].body, R"({"expectedVersion":7,"encryptedPayload":"c2VhbGVk"})");
  // The same secret was passed for the password and the recovery wrap, so its text appears twice
  // in the expected body. Comparing whole strings also fixes the key order.
  const std::string ws_json =
      R"({"ct":"Y3Q=","iv":"aXY=","salt":"c2FsdA==","argonParams":{"memoryCost":19456,"timeCost":2,"parallelism":1}})";
  EXPECT_EQ(reqs[4].body, R"({"publicKey":"cHVi","encryptedPrivateKey":{"ct":"ct","iv":"iv"},"umkWrapPassword":)" + ws_json +
                              R"(,"umkWrapRecovery":)" + ws_json +
                              R"(,"personalVaultDekWrap":{"ct":"a","iv":"b","ephemeralPubKey":"c"},"initialPayload":"cGF5"})");
  EXPECT_EQ(reqs[5].path, "/sync/vaults");
  EXPECT_EQ(reqs[5].body, R"({"vaultType":"text_snippets","dekWrap":{"ct":"a","iv":"b","ephemeralPubKey":"c"},"initialPayload":"cGF5"})");
}

// Every operation's answer to each status, on both twins.
TEST(SyncClient, StatusTable) {
  FakeApiServer server;
  const auto dict = client_for<Side::Dictionary>(server);
  const auto snip = client_for<Side::Snippets>(server);
  using D = BasicSyncClient<Side::Dictionary>;
  using S = BasicSyncClient<Side::Snippets>;
  // Each operation is wrapped as a function from client to text, so the table can name it without
  // repeating its arguments and formatting.
  const Op<D> keys = [](const D& c) { return outcome<std::optional<KeysBundle>>(c.get_keys(), show_keys); };
  const Op<D> vaults = [](const D& c) {
    return outcome<VaultsResponse>(c.list_vaults(), [](const VaultsResponse& v) { return std::to_string(v.vaults.size()); });
  };
  // Passing version 3 makes the request conditional, which is what gives the 304 row its meaning.
  const Op<D> data = [](const D& c) { return outcome<std::optional<VaultData>>(c.get_vault_data("v-1", 3), show_data); };
  const Op<D> put = [](const D& c) {
    return outcome<std::uint64_t>(c.put_vault_data("v-1", 3, "x"), [](std::uint64_t v) { return std::to_string(v); });
  };
  // A default-built request is enough, because this test looks at the handling of the reply and
  // not at the body sent.
  const Op<D> init = [](const D& c) {
    return outcome<CreatedVault>(c.init_account({}), [](const CreatedVault& v) { return v.vault_id; });
  };
  const Op<S> s_data = [](const S& c) { return outcome<std::optional<VaultData>>(c.get_vault_data("v-1", 3), show_data); };
  const Op<S> s_put = [](const S& c) {
    return outcome<std::uint64_t>(c.put_vault_data("v-1", 3, "x"), [](std::uint64_t v) { return std::to_string(v); });
  };
  const Op<S> create = [](const S& c) {
    return outcome<CreatedVault>(c.create_vault({}), [](const CreatedVault& v) { return v.vault_id; });
  };

  // The run member takes no client, which is how rows for the two client types can share one
  // table.
  struct Case {
    const char* method;
    const char* path;
    Reply reply;
    std::function<std::string()> run;
    std::string expected;
  };
  // Binds an operation to its client. The operation is copied into the inner lambda, but the
  // client is held by reference and has to outlive the table.
  const auto d = [&](const Op<D>& op) { return [&, op] { return op(dict); }; };
  const auto s = [&](const Op<S>& op) { return [&, op] { return op(snip); }; };
  const std::string conflict = R"({"version":9,"encryptedPayload":"c2VydmVy"})";
  // Success is tied to the exact status of the operation: a PUT answered 201 and an init answered
  // 200 are errors even with a well-formed body. A 404 means no keys for the keys request, a plain
  // server error for the vault list, and a different message per side for vault data. A 413
  // without a readable limit reports 0 bytes. A 409 on init or create gives its fixed message
  // whatever the body says, while on PUT the body must decode, or the result is a decoding error.
  const Case cases[] = {
      {"GET", "/sync/keys", Reply::json(keys_json()), d(keys), "ok bundle cHVi"},
      {"GET", "/sync/keys", Reply::status_only(404), d(keys), "ok none"},
      {"GET", "/sync/keys", Reply::text(401, "expired"), d(keys), "not authenticated (401)"},
      {"GET", "/sync/keys", Reply::text(500, "kaputt"), d(keys), "server returned 500: kaputt"},
      {"GET", "/sync/keys", Reply::text(204, ""), d(keys), "server returned 204: "},
      // A long error body is quoted shortened: the text reaches the pages and the log.
      {"GET", "/sync/keys", Reply::text(500, std::string(5000, 'x')), d(keys),
       "server returned 500: " + std::string(1024, 'x') + "\u2026 [shortened from 5000 bytes]"},
      {"GET", "/sync/vaults", Reply::json({{"vaults", nlohmann::json::array()}}), d(vaults), "ok 0"},
      {"GET", "/sync/vaults", Reply::text(404, "nope"), d(vaults), "server returned 404: nope"},
      {"GET", kVaultPath, Reply::status_only(304), d(data), "ok unchanged"},
      {"GET", kVaultPath, Reply::json({{"payloadSize", 1}, {"version", 3}, {"encryptedPayload", "p"}}), d(data), "ok v3 p"},
      {"GET", kVaultPath, Reply::status_only(404), d(data), "sync not configured (404)"},
      {"GET", kVaultPath, Reply::status_only(404), s(s_data), "not found (404)"},
      {"GET", kVaultPath, Reply::text(200, "kein json"), d(data),
       "network: error decoding response body: expected value at line 1 column 1"},
      {"GET", kVaultPath, Reply::json({{"payloadSize", 1}, {"encryptedPayload", "p"}}), d(data),
       "network: error decoding response body: missing field `version` at line 1 column 40"},
      {"PUT", kVaultPath, Reply::json({{"newVersion", 4}}), d(put), "ok 4"},
      {"PUT", kVaultPath, Reply::text(409, conflict), d(put), "version conflict, server has v9"},
      {"PUT", kVaultPath, Reply::text(409, "{}"), d(put), "network: error decoding response body: missing field `version` at line 1 column 2"},
      {"PUT", kVaultPath, Reply::json({{"limitBytes", 1048576}}, 413), d(put), "payload too large, server limit 1048576 bytes"},
      {"PUT", kVaultPath, Reply::text(413, ""), s(s_put), "payload too large, server limit 0 bytes"},
      {"PUT", kVaultPath, Reply::json({{"newVersion", 4}}, 201), d(put), R"(server returned 201: {"newVersion":4})"},
      {"PUT", kVaultPath, Reply::status_only(204), d(put), "server returned 204: "},
      {"PUT", kVaultPath, Reply::status_only(404), s(s_put), "not found (404)"},
      {"POST", "/sync/init", Reply::json({{"vaultId", "v-9"}, {"vaultVersion", 1}}, 201), d(init), "ok v-9"},
      {"POST", "/sync/init", Reply::text(409, "whatever"), d(init), "server returned 409: already initialized"},
      {"POST", "/sync/init", Reply::json({{"vaultId", "v-9"}, {"vaultVersion", 1}}), d(init),
       R"(server returned 200: {"vaultId":"v-9","vaultVersion":1})"},
      {"POST", "/sync/init", Reply::text(201, "[]"), d(init),
       "network: error decoding response body: invalid length 0, expected struct InitResponse with 2 elements at line 1 column 2"},
      {"POST", "/sync/vaults", Reply::json({{"vaultId", "v-5"}, {"vaultVersion", 2}}, 201), s(create), "ok v-5"},
      {"POST", "/sync/vaults", Reply::json({{"vaultId", "v-5"}}, 409), s(create), "snippets-vault already exists for this account (409)"},
      {"POST", "/sync/vaults", Reply::text(409, "??"), s(create), "snippets-vault already exists for this account (409)"},
      {"POST", "/sync/vaults", Reply::status_only(412), s(create),
       "snippets-sync requires user-keys, run dictionary sync setup first (412)"},
      {"POST", "/sync/vaults", Reply::status_only(401), s(create), "not authenticated (401)"},
  };
  for (const auto& c : cases) {
    // One reply is scripted for the one request that c.run() makes next. EXPECT rather than ASSERT
    // lets the remaining rows run after a mismatch.
    server.script(c.method, c.path, {c.reply});
    EXPECT_EQ(c.run(), c.expected) << c.method << " " << c.path << " " << c.reply.status << " " << c.reply.body;
  }
  // The conflict carries the server's version and payload.
  server.script("PUT", kVaultPath, {Reply::text(409, conflict)});
  // The message in the table shows only the version, so the fields are checked directly: number
  // holds the server's 9 and text its encrypted payload, which a caller needs to resolve the
  // conflict.
  auto r = dict.put_vault_data("v-1", 3, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SyncClientError::Kind::VersionConflict);
  EXPECT_EQ(r.error().number, 9u);
  EXPECT_EQ(r.error().text, "c2VydmVy");
  // For an existing vault the error text is the id from the 409 body, although the displayed
  // message leaves it out.
  server.script("POST", "/sync/vaults", {Reply::json({{"vaultId", "v-5"}}, 409)});
  auto exists = snip.create_vault({});
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().text, "v-5");
}

// Replies are read in any key order, with unknown keys, and as arrays; missing or repeated keys
// and wrong types make them unreadable.
TEST(SyncClient, LenientReadingOfReplies) {
  FakeApiServer server;
  const auto dict = client_for<Side::Dictionary>(server);
  // Lists the keys in a different order from the array form below and adds an unknown one, so each
  // vault built here tests both kinds of tolerance.
  const auto meta = [](std::string id, std::string type) {
    return nlohmann::ordered_json{{"version", 4}, {"schemaVersion", 1}, {"dekWrap", kDekWrap}, {"type", type}, {"id", id}, {"x", 1}};
  };
  // The middle vault is an array, read by position as id, type, wrap, schema version and version;
  // that is why its version is 5 and not 1. The upper-case type of the last vault does not make
  // the list unreadable.
  server.script("GET", "/sync/vaults",
                {Reply::json({{"extra", true},
                              {"vaults", {meta("a", "personal"),
                                          nlohmann::ordered_json::array({"b", "text_snippets", kDekWrap, 1, 5}),
                                          meta("c", "PERSONAL")}}})});
  auto vaults = dict.list_vaults();
  ASSERT_TRUE(vaults) << vaults.error().display();
  ASSERT_EQ(vaults->vaults.size(), 3u);
  EXPECT_EQ(vaults->vaults[0].dek_wrap.ephemeral_pub_key, "ZXBr");
  EXPECT_EQ(vaults->vaults[1].type, "text_snippets");
  EXPECT_EQ(vaults->vaults[1].version, 5u);

  auto bundle = keys_json();
  // The unknown value is nested, so skipping it means passing over a whole object and not just one
  // token.
  bundle["future"] = {{"nested", {1, 2}}};
  server.script("GET", "/sync/keys", {Reply::json(bundle)});
  auto keys = dict.get_keys();
  // Two checks in one: the call succeeded, and the optional inside holds a bundle. The next line
  // dereferences both.
  ASSERT_TRUE(keys && *keys);
  EXPECT_EQ((*keys)->umk_wrap_password.argon_params.memory_cost, 8u);

  // One bad vault refuses the whole list. The position is where reading stopped: column 68 is the
  // closing brace of the inner dekWrap object that lacks its key, and column 93 is the end of the
  // -1.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"vaults":[],"vaults":[]})", "duplicate field `vaults` at line 1 column 21"},
      {R"({"vaults":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
      {R"({"vaults":[{"id":"a","type":"personal","dekWrap":{"ct":"a","iv":"b"},"schemaVersion":1,"version":1}]})",
       "missing field `ephemeralPubKey` at line 1 column 68"},
      {R"({"vaults":[{"id":"a","type":"personal","dekWrap":["a","b","c"],"schemaVersion":1,"version":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 93"},
  };
  for (const auto& [body, message] : refused) {
    server.script("GET", "/sync/vaults", {Reply::text(200, body, "application/json")});
    auto r = dict.list_vaults();
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(error_text(r), "network: error decoding response body: " + message);
  }
}

TEST(SyncClient, AddressesAndTransportFailures) {
  FakeApiServer server;
  // A base ending in a slash plus a path starting with one gives two slashes, and they are not
  // merged. The 404 still counts as success, since it means no keys.
  server.set_default("GET", "//sync/keys", Reply::status_only(404));
  // The base URL and the path are joined as they are; a vault id is one path segment.
  auto slash = client_for<Side::Dictionary>(server, "/");
  EXPECT_TRUE(slash.get_keys());
  EXPECT_EQ(server.requests().back().path, "//sync/keys");
  // The id contains a slash, dots and a question mark. They must travel escaped: otherwise the
  // dots could be resolved away and the rest after the question mark would arrive as a query,
  // which is checked to be empty. The reply itself does not matter here.
  auto plain = client_for<Side::Dictionary>(server);
  (void)plain.get_vault_data("a/../b?c", std::nullopt);
  EXPECT_EQ(server.requests().back().path, "/sync/vaults/a/../b?c/data");  // decoded by the server
  EXPECT_EQ(server.requests().back().query, "");

  {
    // A variable set to empty is used as it is, with no fallback address. Building the client
    // still succeeds, and the problem surfaces as a network error on the first request.
    kestavion_platform::env::ScopedEnv env({{"KESTAVION_API_BASE", ""}});
    EXPECT_EQ(api_base_url(), "");
    auto empty = SyncClient::build("key");
    ASSERT_TRUE(empty);
    auto r = empty->get_keys();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("network: ")) << r.error().display();
  }
  {
    // The trailing space has to survive in base_url(), so the value is compared and no request is
    // made.
    kestavion_platform::env::ScopedEnv env({{"KESTAVION_API_BASE", server.base_url() + " "}});
    EXPECT_EQ(SyncClient::build("key")->base_url(), server.base_url() + " ");  // taken untrimmed
  }

  // A fresh client, so that the dropped connection is not a kept one that the HTTP layer retries.
  server.script("GET", "/sync/keys", {Reply::close_connection()});
  auto dropped = client_for<Side::Dictionary>(server).get_keys();
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().display().starts_with("network: ")) << dropped.error().display();
  // The reply is held back for 5 s against a limit of 300 ms, so the wait ends in a network error
  // well before the 404 could be read as no keys.
  auto quick = SyncClient::build(ClientConfig{server.base_url(), "k", 300ms});
  server.script("GET", "/sync/keys", {Reply::status_only(404).after(5s)});
  auto late = quick->get_keys();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().display().starts_with("network: ")) << late.error().display();
}

// Bodies up to 64 MiB are read (a payload may be that large); beyond, an error body gives no text.
TEST(SyncClient, BoundsOnBodies) {
  FakeApiServer server;
  // One byte over the limit is enough to lose the text, but the status is still reported, so the
  // error stays a 500 and does not turn into a network error.
  server.script("GET", "/sync/keys", {Reply::text(500, std::string(kMaxReplyBytes + 1, 'x'))});
  EXPECT_EQ(error_text(client_for<Side::Dictionary>(server).get_keys()), "server returned 500: ");
  // 5 MiB is 5242880 characters, far above the 1024 kept when an error body is quoted. A
  // successful payload must come through at full length.
  const std::string big(5u * 1024 * 1024, 'A');
  server.script("GET", kVaultPath, {Reply::json({{"payloadSize", big.size()}, {"version", 2}, {"encryptedPayload", big}})});
  auto data = client_for<Side::Dictionary>(server).get_vault_data("v-1", 1);
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_EQ((*data)->encrypted_payload.size(), big.size());
}
