// The sync commands through the dispatcher: set-up, logins, probes, pull, push, status and
// disconnect on two simulated devices of one account; the ensure step; the end of the sessions
// when the account key changes; failures that must lose nothing locally.
#include "sync_fixture.hpp"

#include <regex>

using namespace sync_test;

namespace {

using Names = std::vector<std::string>;

constexpr const char* kDisabled = R"({"state":"disabled","last_error":null,"server_version":null})";
constexpr const char* kIdle = R"({"state":"idle","last_error":null,"server_version":null})";

class SyncCommands : public SyncFixture {};

}  // namespace

TEST_F(SyncCommands, TwoDevicesSetUpLogInEditAndResolveConflicts) {
  a.sign_in();
  b.sign_in();
  a.add_entry("alpha");
  EXPECT_EQ(a.answer("sync_get_status"), kDisabled);

  // First device: keys, vault and the recovery code, shown once in groups.
  const auto code = a.call("sync_setup", {{"loginPassword", kPassword}});
  ASSERT_TRUE(code) << code.error();
  EXPECT_TRUE(std::regex_match(code->get<std::string>(), std::regex("[0-9A-HJKMNP-TV-Z]{4}(-[0-9A-HJKMNP-TV-Z]{4}){5}")))
      << code->dump();
  EXPECT_EQ(a.events(), Names{"dictionary-updated"});
  EXPECT_EQ(a.answer("sync_get_status"), kIdle);
  EXPECT_EQ(a.answer("account_is_unlocked"), "false");  // a set-up unlocks nothing for silent logins
  EXPECT_EQ(a.answer("sync_silent_login"), "ERR:account-not-unlocked");

  // Second device: a wrong password changes nothing; the right one merges the vault into the
  // local list and unlocks the account for the run.
  b.add_entry("beta");
  EXPECT_EQ(b.answer("sync_login", {{"loginPassword", "falsch"}}),
            "ERR:crypto: AES-GCM operation failed (auth-tag mismatch or wrong key)");
  EXPECT_EQ(b.answer("account_is_unlocked"), "false");
  EXPECT_TRUE(b.events().empty());
  EXPECT_EQ(b.answer("sync_login", {{"loginPassword", kPassword}}), "null");
  EXPECT_EQ(b.answer("account_is_unlocked"), "true");
  EXPECT_EQ(b.dictionary(), (Names{"alpha", "beta"}));
  EXPECT_EQ(b.events(), Names{"dictionary-updated"});
  EXPECT_EQ(b.answer("sync_push_now"), "null");

  // Both edited: a's push meets b's version, merges it into a's file and store, then succeeds.
  a.add_entry("gamma");
  EXPECT_EQ(a.answer("sync_push_now"), "null");
  EXPECT_EQ(a.dictionary(), (Names{"alpha", "beta", "gamma"}));
  EXPECT_EQ(a.count("dictionary-updated"), 2);
  a.add_entry("delta");  // a later local edit keeps the merged entries
  EXPECT_EQ(a.answer("sync_push_now"), "null");

  EXPECT_EQ(b.answer("sync_pull_now"), "true");
  EXPECT_EQ(b.dictionary(), (Names{"alpha", "beta", "delta", "gamma"}));
  EXPECT_EQ(b.count("dictionary-updated"), 2);
  EXPECT_EQ(b.answer("sync_pull_now"), "false");
  EXPECT_EQ(b.count("dictionary-updated"), 2);

  // Snippets: the vault is added on the first device without a password, the second device opens
  // it with the key its dictionary login unlocked.
  a.add_snippet("mfg1");
  EXPECT_EQ(a.answer("snippets_sync_setup"), "null");
  EXPECT_EQ(a.count("text-snippets-updated"), 1);
  EXPECT_EQ(b.answer("snippets_sync_silent_login"), "null");
  EXPECT_EQ(b.snippets(), Names{"mfg1"});
  b.add_snippet("sgdh");
  EXPECT_EQ(b.answer("snippets_sync_push_now"), "null");
  EXPECT_EQ(a.answer("snippets_sync_pull_now"), "true");
  EXPECT_EQ(a.snippets(), (Names{"mfg1", "sgdh"}));
  EXPECT_EQ(a.answer("snippets_sync_get_status"), kIdle);

  // Nothing secret reaches the log.
  for (const auto& r : logs.records()) {
    std::string line = r.message;
    for (const auto& f : r.fields) line += " " + f.value;
    for (const std::string& secret : {std::string(kPassword), std::string("key-a"), std::string("key-b"), code->get<std::string>()}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(SyncCommands, DisconnectAndSilentLogin) {
  connect_both();
  EXPECT_EQ(b.answer("sync_disconnect_local"), "null");
  EXPECT_EQ(b.answer("sync_get_status"), kDisabled);
  EXPECT_EQ(b.answer("sync_pull_now"), "ERR:sync is not active (not setup or not logged in)");  // a new store
  EXPECT_EQ(b.answer("sync_silent_login"), "null");  // the kept key
  EXPECT_EQ(b.answer("sync_get_status"), kIdle);

  EXPECT_EQ(b.answer("snippets_sync_disconnect_local"), "null");
  EXPECT_EQ(b.answer("snippets_sync_get_status"), kDisabled);
  EXPECT_EQ(b.answer("snippets_sync_push_now"), "ERR:snippets sync not active");
  EXPECT_EQ(b.answer("snippets_sync_silent_login"), "null");
  EXPECT_EQ(b.answer("snippets_sync_get_status"), kIdle);
  EXPECT_TRUE(logs.contains(klog::Level::Info, "snippets sync locally disconnected"));

  // A disconnect of an empty slot is no error.
  EXPECT_EQ(a.answer("sync_disconnect_local"), "null");
  EXPECT_EQ(a.answer("sync_disconnect_local"), "null");
}

// Each row: a command and its answer, first without an account key, then with a key but without
// a data folder, then with a key and a store that has no session.
TEST_F(SyncCommands, TheEnsureStepsTexts) {
  struct Case {
    const char* command;
    const char* no_key;
    const char* no_folder;
    const char* no_session;
  };
  const std::string not_in = "ERR:Nicht eingeloggt - bitte zuerst anmelden.";
  const std::string no_dir = "ERR:APPDATA-Pfad konnte nicht ermittelt werden.";
  const Case cases[] = {
      {"sync_pull_now", "", "", "ERR:sync is not active (not setup or not logged in)"},
      {"sync_push_now", "", "", "ERR:sync is not active (not setup or not logged in)"},
      {"sync_silent_login", "", "", "ERR:account-not-unlocked"},
      {"snippets_sync_pull_now", "", "", "ERR:snippets sync not active"},
      {"snippets_sync_push_now", "", "", "ERR:snippets sync not active"},
      {"snippets_sync_silent_login", "", "", "ERR:account-not-unlocked"},
      {"snippets_sync_setup", "", "", "ERR:snippets sync requires dictionary sync to be active first"},
      {"sync_account_has_keys", "false", "false", "false"},
      {"snippets_account_has_keys", "false", "false", "false"},
      {"snippets_account_status", R"({"hasKeys":false,"hasSnippetsVault":false})",
       R"({"hasKeys":false,"hasSnippetsVault":false})", R"({"hasKeys":false,"hasSnippetsVault":false})"},
      {"sync_get_status", kDisabled, kDisabled, kDisabled},
      {"snippets_sync_get_status", kDisabled, kDisabled, kDisabled},
  };
  const auto expected = [](const char* text, const std::string& fallback) { return *text ? std::string(text) : fallback; };
  for (const auto& c : cases) EXPECT_EQ(a.answer(c.command), expected(c.no_key, not_in)) << c.command;
  for (const char* login : {"sync_login", "snippets_sync_login", "sync_setup"}) {
    EXPECT_EQ(a.answer(login, {{"loginPassword", kPassword}}), not_in) << login;
  }

  a.sign_in();
  a.state->services.data_file = [](const char*) { return std::optional<std::filesystem::path>(); };
  for (const auto& c : cases) EXPECT_EQ(a.answer(c.command), expected(c.no_folder, no_dir)) << c.command;
  EXPECT_EQ(a.answer("sync_setup", {{"loginPassword", kPassword}}), no_dir);

  a.state->services.data_file = kestavion_platform::data_file;
  std::filesystem::create_directories(a.dir());
  std::ofstream(a.dir() / "dictionary.json") << "[{";
  EXPECT_EQ(a.answer("sync_pull_now").rfind("ERR:dictionary load: json parse: ", 0), 0u);
  std::filesystem::remove(a.dir() / "dictionary.json");
  for (const auto& c : cases) EXPECT_EQ(a.answer(c.command), c.no_session) << c.command;
  EXPECT_EQ(a.answer("sync_login", {{"loginPassword", kPassword}}), "ERR:sync not configured for this account");
  EXPECT_EQ(a.answer("snippets_sync_login", {{"loginPassword", kPassword}}),
            "ERR:snippets sync requires dictionary sync to be active first");
  EXPECT_TRUE(requests_with("key-a", "POST").empty());
}

// The key can change while a store is built outside the slot's lock: a store for a key that is no
// longer stored is never installed, so a sign-out during the build leaves the slot empty.
TEST_F(SyncCommands, AStoreForAKeyThatChangedDuringItsBuildIsNeverInstalled) {
  // Runs between the ensure step's look at the slot and the installation of the store it built.
  std::optional<std::optional<std::string>> change;
  a.state->services.data_file = [&](const char* name) {
    if (change) {
      EXPECT_TRUE(kestavion_core::config::update_config([&](kestavion_core::config::AppConfig& c) { c.cloud.kestavion_api_key = *change; }));
      change.reset();
    }
    return kestavion_platform::data_file(name);
  };
  const auto slot_key = [&] {
    return a.state->dictionary_sync.read([](const auto& s) { return s ? s->api_key() : std::string("<empty>"); });
  };

  a.sign_in();
  change.emplace(std::nullopt);  // signed out meanwhile
  EXPECT_EQ(a.answer("sync_pull_now"), "ERR:Nicht eingeloggt - bitte zuerst anmelden.");
  EXPECT_EQ(slot_key(), "<empty>");

  a.sign_in();
  change.emplace("key-z");  // another account meanwhile: the second look builds the store for it
  EXPECT_EQ(a.answer("sync_pull_now"), "ERR:sync is not active (not setup or not logged in)");
  EXPECT_EQ(slot_key(), "key-z");
}

TEST_F(SyncCommands, AccountProbes) {
  a.sign_in();
  EXPECT_EQ(a.answer("sync_account_has_keys"), "false");
  ASSERT_TRUE(a.call("sync_setup", {{"loginPassword", kPassword}}));
  EXPECT_EQ(a.answer("sync_account_has_keys"), "true");
  EXPECT_EQ(a.answer("snippets_account_has_keys"), "true");
  EXPECT_EQ(a.answer("snippets_account_status"), R"({"hasKeys":true,"hasSnippetsVault":false})");
  ASSERT_EQ(a.answer("snippets_sync_setup"), "null");
  EXPECT_EQ(a.answer("snippets_account_status"), R"({"hasKeys":true,"hasSnippetsVault":true})");

  // An expired key rejects the has-keys probes with the client's own text; the status probe
  // answers what it could find out.
  api.script("GET", "/sync/keys", {Reply::json({{"error", "expired"}}, 401), Reply::json({{"error", "expired"}}, 401)});
  EXPECT_EQ(a.answer("sync_account_has_keys"), "ERR:not authenticated (401)");
  EXPECT_EQ(a.answer("snippets_account_has_keys"), "ERR:not authenticated (401)");
  // No answer at all (the HTTP layer may retry a dropped connection once).
  api.script("GET", "/sync/keys", {Reply::close_connection(), Reply::close_connection(), Reply::close_connection()});
  EXPECT_EQ(a.answer("snippets_account_status"), R"({"hasKeys":false,"hasSnippetsVault":false})");
  api.reset();
  api.script("GET", "/sync/vaults", {Reply::text(500, "kaputt")});
  EXPECT_EQ(a.answer("snippets_account_status"), R"({"hasKeys":true,"hasSnippetsVault":false})");
}

// Signing out, or signing in with another account, ends every session of the old account: the
// slots are emptied, the unlocked key is forgotten, and nothing sends the old key again.
TEST_F(SyncCommands, AKeyChangeEndsTheOldAccountsSessions) {
  connect_both();
  b.start_tasks(100ms, 100ms);
  ASSERT_EQ(b.answer("account_is_unlocked"), "true");

  ASSERT_EQ(b.answer("set_kestavion_api_key", {{"key", "  "}}), "null");
  EXPECT_EQ(b.answer("account_is_unlocked"), "false");
  EXPECT_EQ(b.answer("sync_get_status"), kDisabled);
  EXPECT_EQ(b.answer("snippets_sync_get_status"), kDisabled);
  EXPECT_EQ(b.answer("sync_silent_login"), "ERR:Nicht eingeloggt - bitte zuerst anmelden.");
  const auto sent = requests_with("key-b").size();
  b.add_entry("nach-abmeldung");
  b.add_snippet("ntab");
  EXPECT_TRUE(eventually([&] {
    return logs.contains(klog::Level::Debug, "auto-push: cloud sync not initialized, skipping") &&
           logs.contains(klog::Level::Debug, "snippets auto-pull: not initialized, skipping");
  }));
  EXPECT_EQ(requests_with("key-b").size(), sent);

  // Another account on the same device starts from nothing.
  sync.link_key("key-c", "key-a");
  ASSERT_EQ(b.answer("sync_login", {{"loginPassword", kPassword}}), "ERR:Nicht eingeloggt - bitte zuerst anmelden.");
  b.key = "key-b";
  b.sign_in();
  ASSERT_EQ(b.answer("sync_login", {{"loginPassword", kPassword}}), "null");
  ASSERT_EQ(b.answer("set_kestavion_api_key", {{"key", "key-c"}}), "null");
  EXPECT_EQ(b.answer("account_is_unlocked"), "false");
  EXPECT_EQ(b.answer("sync_get_status"), kDisabled);
  EXPECT_EQ(b.answer("sync_pull_now"), "ERR:sync is not active (not setup or not logged in)");
  const auto sent_b = requests_with("key-b").size();
  b.add_entry("anderes-konto");
  EXPECT_TRUE(eventually([&] { return logs.contains(klog::Level::Debug, "auto-push: sync not active, skipping"); }));
  EXPECT_EQ(requests_with("key-b").size(), sent_b);

  // The same key stored again keeps the sessions.
  ASSERT_EQ(b.answer("sync_login", {{"loginPassword", kPassword}}), "null");
  ASSERT_EQ(b.answer("set_kestavion_api_key", {{"key", "key-c"}}), "null");
  EXPECT_EQ(b.answer("account_is_unlocked"), "true");
  EXPECT_EQ(b.answer("sync_get_status"), kIdle);
}

// A failed upload or a file that cannot be written keeps every local entry; the next try works.
TEST_F(SyncCommands, FailuresLoseNothingLocally) {
  connect_both();
  a.add_entry("eins");
  const auto vault = sync.vault("key-a", "personal");
  ASSERT_TRUE(vault);
  api.script("PUT", "/sync/vaults/" + vault->id + "/data", {Reply::text(500, "boom")});
  EXPECT_EQ(a.answer("sync_push_now"), "ERR:client: server returned 500: boom");
  EXPECT_EQ(a.answer("sync_get_status"), R"({"state":"error","last_error":null,"server_version":null})");
  EXPECT_EQ(a.dictionary(), Names{"eins"});
  EXPECT_EQ(a.answer("sync_push_now"), "null");
  EXPECT_EQ(a.answer("sync_get_status"), kIdle);

  // b cannot write its file while pulling: the pull fails, file and list stay as they were.
  b.add_entry("zwei");
  const std::string before = kestavion_testing::read_file(b.dir() / "dictionary.json");
  std::filesystem::create_directories(b.dir() / "dictionary.json.tmp" / "blocked");
  const auto failed = b.answer("sync_pull_now");
  EXPECT_EQ(failed.rfind("ERR:local: io: ", 0), 0u) << failed;
  EXPECT_EQ(kestavion_testing::read_file(b.dir() / "dictionary.json"), before);
  EXPECT_EQ(b.dictionary(), Names{"zwei"});
  EXPECT_EQ(b.count("dictionary-updated"), 1);  // the login's only
  std::filesystem::remove_all(b.dir() / "dictionary.json.tmp");
  EXPECT_EQ(b.answer("sync_pull_now"), "true");
  EXPECT_EQ(b.dictionary(), (Names{"eins", "zwei"}));

  // A server that answers every upload with a conflict: the merged records stay, the push fails.
  sync.conflict_storm(3);
  EXPECT_EQ(b.answer("sync_push_now"), "ERR:conflict could not be resolved after 3 retries");
  EXPECT_EQ(b.dictionary(), (Names{"eins", "zwei"}));
  EXPECT_EQ(b.count("dictionary-updated"), 3);
  EXPECT_EQ(b.answer("sync_push_now"), "null");
}
