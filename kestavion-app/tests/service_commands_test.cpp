// The speech-service, account-key, unlock and cancel commands.
#include "app_fixture.hpp"

#include "kestavion_testing/fake_api_server.hpp"

using namespace app_test;
namespace config = kestavion_core::config;
using kestavion_testing::FakeApiServer;

namespace {

// Sends the page's commands by name through answer() and compares the reply text, where a failure
// reads "ERR:" plus its message. After each step the tests look for the account key in the places
// that hold it: the credential store, the usage reporter and the speech-to-text client in the
// shared state. The reporter is pointed at a local fake server, so its current key is read from
// the header of a real request. Storing a new key reaches the store and the reporter at once,
// while the client waits for refresh_voxtral; a blank key empties all three.
class ServiceCommands : public AppFixture {
 protected:
  ServiceCommands() {
    server.set_default("POST", FakeApiServer::kUsageRecord, kestavion_testing::Reply::json(kestavion_base::json::ordered_json::object()));
    state->usage_reporter = kestavion_core::UsageReporter::create({.api_base = server.base_url()}).value();
  }

  // The key the usage reporter sends now ("" when it sends nothing).
  std::string reporter_key() {
    // The count before the call tells a fresh request from an older one. After sign-out the
    // earlier request is still recorded, the count stays at 1, and "" comes back instead of the
    // old key.
    const auto before = server.requests_to(FakeApiServer::kUsageRecord).size();
    state->usage_reporter->send_report(3);
    const auto after = server.requests_to(FakeApiServer::kUsageRecord);
    if (after.size() == before) return "";
    return after.back().header("Authorization").value_or("<none>");
  }

  bool stt_ready() { return state->stt_provider.read([](const auto& p) { return p.has_value(); }); }

  FakeApiServer server;
};

}  // namespace

TEST_F(ServiceCommands, SignInRefreshAndSignOut) {
  EXPECT_EQ(answer("voxtral_status"), R"({"ready":false,"model":"voxtral-mini-latest"})");
  EXPECT_EQ(answer("get_kestavion_api_key"), "null");

  // Blanks around the key are cut before it goes anywhere: two spaces and a tab here, and the
  // store holds the bare "kv-key-1".
  EXPECT_EQ(answer("set_kestavion_api_key", {{"key", "  kv-key-1\t"}}), "null");
  EXPECT_EQ(store->read(dir).value(), "kv-key-1");
  EXPECT_EQ(reporter_key(), "Bearer kv-key-1");
  EXPECT_EQ(answer("get_kestavion_api_key"), R"("kv-key-1")");
  EXPECT_FALSE(stt_ready());  // a new key takes effect through refresh_voxtral

  EXPECT_EQ(answer("refresh_voxtral"), "null");
  EXPECT_EQ(answer("voxtral_status"), R"({"ready":true,"model":"voxtral-mini-latest"})");
  EXPECT_EQ(state->stt_provider.read([](const auto& p) { return p->api_key(); }), "kv-key-1");
  EXPECT_TRUE(logs.contains(klog::Level::Info, "voxtral re-initialized after login", "kestavion_app::commands"));

  // Signing out drops the key everywhere at once, the speech-to-text client included.
  EXPECT_EQ(answer("set_kestavion_api_key", {{"key", " \n "}}), "null");
  EXPECT_EQ(store->read(dir).value(), std::nullopt);
  EXPECT_EQ(reporter_key(), "");
  EXPECT_FALSE(stt_ready());
  EXPECT_EQ(answer("get_kestavion_api_key"), "null");

  // One flag for each save, in order: "true" for the sign-in, "false" for the sign-out. A record
  // without the field would give "?" and fail the comparison.
  std::vector<std::string> flags;
  for (const auto& r : logs.records()) {
    if (r.message == "kestavion api key persisted") flags.push_back(r.field("has_kestavion_key").value_or("?"));
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find("kv-key-1"), std::string::npos) << r.message;
  }
  EXPECT_EQ(flags, (std::vector<std::string>{"true", "false"}));
}

TEST_F(ServiceCommands, KeyIsReadFromTheCredentialStoreWhenTheFileIsBroken) {
  ASSERT_TRUE(store->write(dir, "kv-key-2"));
  // The unclosed table header makes the file unparsable, so both commands must get the key from
  // the store alone.
  write("config.toml", "[history\nnot toml");
  EXPECT_EQ(answer("get_kestavion_api_key"), R"("kv-key-2")");
  EXPECT_EQ(answer("refresh_voxtral"), "null");
  EXPECT_TRUE(stt_ready());
}

TEST_F(ServiceCommands, RefreshWithAClientThatCannotBeBuiltEmptiesTheCell) {
  ASSERT_TRUE(config::update_config([](config::AppConfig& c) { c.cloud.kestavion_api_key = "kv-key-3"; }));
  EXPECT_EQ(answer("refresh_voxtral"), "null");
  ASSERT_TRUE(stt_ready());
  // From here no client can be built, while the one from the first refresh is still in the cell.
  // It must not survive under a key it may no longer match.
  state->services.make_stt_client = [](std::string) -> std::expected<kestavion_llm_mistral::VoxtralProvider, kestavion_base::SttError> {
    return std::unexpected(kestavion_base::SttError::other("client setup failed"));
  };
  // The page still gets null; the failure shows only in the warning and the empty cell.
  EXPECT_EQ(answer("refresh_voxtral"), "null");
  EXPECT_FALSE(stt_ready());
  EXPECT_TRUE(logs.contains(klog::Level::Warn, "voxtral init failed after login"));

  // Blank keys build nothing and say nothing.
  logs.clear();
  // The failing factory is still in place, so an attempt to build would log the warning again. The
  // empty log shows that none was made.
  ASSERT_TRUE(config::update_config([](config::AppConfig& c) { c.cloud.kestavion_api_key = "   "; }));
  EXPECT_EQ(answer("refresh_voxtral"), "null");
  EXPECT_FALSE(stt_ready());
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(ServiceCommands, FailedSaveKeepsTheReportersKey) {
  EXPECT_EQ(answer("set_kestavion_api_key", {{"key", "kv-key-4"}}), "null");
  // With all four variables unset no data folder can be found, so the save fails for the rest of
  // the test.
  kestavion_platform::env::ScopedEnv no_folder(
      {{"KESTAVION_DATA_DIR", std::nullopt}, {"APPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(answer("set_kestavion_api_key", {{"key", ""}}), "ERR:APPDATA nicht gesetzt");
  // The reporter takes over a change only once it is saved; otherwise it would be signed out while
  // the stored key remained.
  EXPECT_EQ(reporter_key(), "Bearer kv-key-4");
}

TEST_F(ServiceCommands, CancelAndUnlock) {
  EXPECT_EQ(answer("cancel_pipeline"), "null");
  EXPECT_TRUE(logs.contains(klog::Level::Info, "cancel_pipeline requested (not yet wired)", "kestavion_app::commands"));
  EXPECT_EQ(answer("account_is_unlocked"), "false");
  // Three arbitrary bytes are enough: the answer depends on a key being held, not on its content.
  state->unlocked_private_key->set(PrivateKey{1, 2, 3});
  EXPECT_EQ(answer("account_is_unlocked"), "true");
}

// A login without a usable Secret Service: the page gets the save error (and shows its connection
// text), the log gets one warning that names the Secret Service and why, never the key.
TEST_F(ServiceCommands, LoginWithoutSecretServiceWarnsOnceWithoutTheKey) {
  store->set_failure("no Secret Service available (org.freedesktop.secrets)");
  EXPECT_EQ(answer("set_kestavion_api_key", {{"key", "kv-key-5"}}),
            "ERR:Konfiguration schreiben fehlgeschlagen: no Secret Service available (org.freedesktop.secrets)");
  std::vector<klog::Record> warnings;
  for (const auto& r : logs.records()) {
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find("kv-key-5"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("kv-key-5"), std::string::npos);
    // Errors are collected too, so the count of one below also rules out a second, more severe
    // record.
    if (r.level >= klog::Level::Warn) warnings.push_back(r);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "account key could not be stored in the Secret Service (desktop keyring)");
  EXPECT_EQ(warnings[0].field("error"), "no Secret Service available (org.freedesktop.secrets)");
  EXPECT_EQ(reporter_key(), "");
}
