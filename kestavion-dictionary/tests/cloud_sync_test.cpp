#include "kestavion_testing/error_text.hpp"
#include "kestavion_base/base64.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_dictionary/cloud_sync.hpp"
#include "kestavion_dictionary/payload.hpp"
#include "kestavion_testing/fake_sync_server.hpp"
#include "kestavion_testing/temp_dir.hpp"
#include "kestavion_vault_crypto/key_records.hpp"
#include "kestavion_vault_crypto/vault_crypto.hpp"
#include "kestavion_vault_crypto/wire.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kestavion_dictionary;
using namespace kestavion_dictionary::cloud_sync;
using kestavion_testing::FakeApiServer;
using kestavion_testing::FakeSyncServer;
using kestavion_testing::Reply;
using kestavion_testing::TempDir;
namespace vc = kestavion_vault_crypto;
namespace klog = kestavion_base::log;
using namespace std::chrono_literals;

using kestavion_testing::error_text;

namespace {

constexpr const char* kPassword = "Korrekt Pferd Batterie";

DictionaryEntry entry(std::string from, std::string to, std::uint64_t updated_at = 1000) {
  DictionaryEntry e;
  e.id = Uuid::new_v4();
  e.from = std::move(from);
  e.to = std::move(to);
  e.created_at = 1000;
  e.updated_at = updated_at;
  return e;
}

// One installation: its data folder, the managed store the commands use and the cloud-synced
// store with its own copy of the same file.
struct Device {
  TempDir dir{"kv-sync"};
  std::filesystem::path file = dir.path() / "dictionary.json";
  std::string key;
  std::optional<LocalJsonDictionary> shared;
  std::optional<CloudSyncedDictionary> cloud;

  Device(const FakeApiServer& server, std::string api_key, std::vector<DictionaryEntry> initial = {}) : key(std::move(api_key)) {
    if (!initial.empty()) {
      auto s = LocalJsonDictionary::open(file);
      EXPECT_TRUE(s->replace_entries(std::move(initial)));
    }
    shared.emplace(*LocalJsonDictionary::open(file));
    auto c = CloudSyncedDictionary::open(key, file, sync_client::ClientConfig{server.base_url(), key, 10s});
    EXPECT_TRUE(c) << c.error();
    cloud.emplace(std::move(*c));
  }

  // What the file holds, by spoken form.
  std::vector<std::string> froms() const {
    auto store = LocalJsonDictionary::open(file);
    std::vector<std::string> out;
    for (const auto& e : store->entries()) out.push_back(e.from);
    std::sort(out.begin(), out.end());
    return out;
  }

  void add(DictionaryEntry e) {
    ASSERT_TRUE(shared->reload());
    ASSERT_TRUE(shared->add(std::move(e)));
  }
};

using Froms = std::vector<std::string>;

// A key bundle and a personal vault as another device's set-up would leave them, with small
// Argon2 costs, so that tests can damage each part.
struct Account {
  vc::KeyPair keys = vc::generate_key_pair();
  vc::SecretKey master = vc::random_secret_key();
  vc::SecretKey data_key = vc::random_secret_key();

  nlohmann::ordered_json bundle(std::optional<vc::Bytes> private_key = std::nullopt) const {
    const vc::Bytes pk = private_key.value_or(vc::Bytes(keys.private_key.bytes().begin(), keys.private_key.bytes().end()));
    const auto wrap = *vc::wrap_secret_with_password(master, vc::as_bytes(kPassword), {8, 1, 1});
    return {{"publicKey", kestavion_base::base64::encode(keys.public_key)},
            {"encryptedPrivateKey", nlohmann::ordered_json::parse(vc::to_json(*vc::encrypt_with_key(pk, master)).dump())},
            {"umkWrapPassword", nlohmann::ordered_json::parse(vc::to_json(wrap).dump())},
            {"umkWrapRecovery", nlohmann::ordered_json::parse(vc::to_json(wrap).dump())},
            {"kdfVersion", 1}};
  }

  FakeSyncServer::Vault vault(const std::vector<DictionaryEntry>& entries, std::uint64_t version,
                              const vc::SecretKey* wrap_for = nullptr) const {
    const auto pub = wrap_for ? vc::public_key_of(*wrap_for) : keys.public_key;
    const auto dek = *vc::wrap_dek_for_public_key(data_key, pub);
    const auto doc = write_dictionary_vault_payload(entries);
    return {"vault-7", "personal", nlohmann::ordered_json::parse(vc::to_json(dek).dump()), version,
            *vc::seal_vault_payload(vc::as_bytes(doc), data_key)};
  }
};

class CloudSync : public ::testing::Test {
 protected:
  FakeApiServer server;
  FakeSyncServer sync{server};
};

}  // namespace

// Set-up on one device, password login on another, edits on both travelling by push and pull.
TEST_F(CloudSync, TwoDevicesSyncBothWays) {
  auto team = entry("Team", "Wort");
  team.scope = Scope::team(Uuid::new_v4());
  auto disabled = entry("aus", "geschaltet");
  disabled.enabled = false;
  Device a(server, "key-a", {entry("kestavion", "Kestavion"), team, disabled});
  sync.link_key("key-b", "key-a");
  Device b(server, "key-b", {entry("lokal", "nur auf B")});
  EXPECT_EQ(a.cloud->state(), SyncState::Disabled);

  auto code = a.cloud->setup(kPassword);
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(code->size(), 24u);
  EXPECT_EQ(a.cloud->state(), SyncState::Idle);
  EXPECT_TRUE(a.cloud->is_active());
  ASSERT_TRUE(a.cloud->unlocked_private_key());
  // The recovery wrap opens with the code as generated to the same master key as the password wrap.
  const auto stored = *sync.keys("key-a");
  const auto read_wrap = [&](const char* name) {
    return *vc::wire::parse(stored.at(name).dump(), vc::read_wrapped_secret);
  };
  EXPECT_EQ(read_wrap("umkWrapPassword").argon_params, vc::kSetupArgonParams);
  EXPECT_EQ(*vc::unwrap_secret_with_password(read_wrap("umkWrapRecovery"), vc::as_bytes(*code)),
            *vc::unwrap_secret_with_password(read_wrap("umkWrapPassword"), vc::as_bytes(kPassword)));
  EXPECT_EQ(error_text(vc::unwrap_secret_with_password(read_wrap("umkWrapRecovery"),
                                                       vc::as_bytes(vc::format_recovery_code(*code)))),
            "AES-GCM operation failed (auth-tag mismatch or wrong key)");  // the grouped form is not the code
  EXPECT_EQ(a.froms(), (Froms{"Team", "aus", "kestavion"}));  // the set-up writes nothing

  ASSERT_TRUE(b.cloud->login_with_password(kPassword));
  EXPECT_EQ(b.cloud->state(), SyncState::Idle);
  EXPECT_EQ(b.cloud->session_private_key(), a.cloud->session_private_key());
  EXPECT_EQ(b.froms(), (Froms{"aus", "kestavion", "lokal"}));  // personal entries only; B's own stay

  // A new entry on B goes up with B's push and down with A's pull.
  b.add(entry("Zwei", "2"));
  auto pushed = b.cloud->push();
  ASSERT_TRUE(pushed.result) << pushed.result.error().display();
  EXPECT_FALSE(pushed.merged);
  EXPECT_EQ(b.cloud->session_version(), 2u);
  EXPECT_EQ(*a.cloud->pull(), true);
  EXPECT_EQ(a.froms(), (Froms{"Team", "Zwei", "aus", "kestavion", "lokal"}));
  EXPECT_EQ(a.cloud->session_version(), 2u);
  EXPECT_EQ(*a.cloud->pull(), false);  // unchanged: answered 304
  EXPECT_EQ(server.requests().back().header("If-None-Match"), "2");

  // An edit on A wins on B by its newer time.
  ASSERT_TRUE(a.shared->reload());
  const auto id = a.shared->list(Scope::personal())[0].id;
  ASSERT_TRUE(a.shared->update(id, {.to = std::string("geändert")}));
  ASSERT_TRUE(a.cloud->push().result);
  EXPECT_EQ(*b.cloud->pull(), true);
  auto on_b = LocalJsonDictionary::open(b.file);
  const auto it = std::find_if(on_b->entries().begin(), on_b->entries().end(), [&](const auto& e) { return e.id == id; });
  ASSERT_NE(it, on_b->entries().end());
  EXPECT_EQ(it->to, "geändert");
}

TEST_F(CloudSync, ConflictsAreMergedAndRetried) {
  Device a(server, "key-a", {entry("eins", "1")});
  sync.link_key("key-b", "key-a");
  Device b(server, "key-b");
  ASSERT_TRUE(a.cloud->setup(kPassword));
  ASSERT_TRUE(b.cloud->login_with_password(kPassword));

  // Both edit; A uploads first, so B's upload meets the conflict, merges and goes up again.
  a.add(entry("von A", "a"));
  ASSERT_TRUE(a.cloud->push().result);
  b.add(entry("von B", "b"));
  klog::ScopedCapture logs;
  auto pushed = b.cloud->push();
  ASSERT_TRUE(pushed.result) << pushed.result.error().display();
  EXPECT_TRUE(pushed.merged);
  EXPECT_TRUE(logs.contains(klog::Level::Warn, "sync push conflict, server v2, merging"));
  EXPECT_TRUE(logs.contains(klog::Level::Info, "sync push success, version 3"));
  EXPECT_EQ(b.cloud->state(), SyncState::Idle);
  EXPECT_EQ(b.froms(), (Froms{"eins", "von A", "von B"}));
  EXPECT_EQ(*a.cloud->pull(), true);
  EXPECT_EQ(a.froms(), (Froms{"eins", "von A", "von B"}));

  // Two conflicts in a row: the third upload is accepted.
  sync.conflict_storm(2);
  const auto before = server.count("/sync/vaults/" + sync.vault("key-a", "personal")->id + "/data");
  pushed = a.cloud->push();
  ASSERT_TRUE(pushed.result);
  EXPECT_TRUE(pushed.merged);
  EXPECT_EQ(server.count("/sync/vaults/" + sync.vault("key-a", "personal")->id + "/data") - before, 3u);

  // Three conflicts: the push gives up, records the failure and reports the merge.
  sync.conflict_storm(3);
  pushed = a.cloud->push();
  ASSERT_FALSE(pushed.result);
  EXPECT_EQ(error_text(pushed.result), "conflict could not be resolved after 3 retries");
  EXPECT_TRUE(pushed.merged);
  EXPECT_EQ(a.cloud->state(), SyncState::Error);
  EXPECT_EQ(a.cloud->status().last_error, "conflict-resolution failed after 3 retries");
  // Error is no skip state: the next push runs and clears it.
  ASSERT_TRUE(a.cloud->push().result);
  EXPECT_EQ(a.cloud->status().error_count, 0u);
}

// Deleting does not travel: a device that still has the record brings it back.
TEST_F(CloudSync, DeletedRecordComesBack) {
  const auto gone = entry("weg", "damit");
  Device a(server, "key-a", {gone, entry("bleibt", "da")});
  sync.link_key("key-b", "key-a");
  Device b(server, "key-b");
  ASSERT_TRUE(a.cloud->setup(kPassword));
  ASSERT_TRUE(b.cloud->login_with_password(kPassword));

  ASSERT_TRUE(a.shared->reload());
  ASSERT_TRUE(a.shared->remove(gone.id));
  ASSERT_TRUE(a.cloud->push().result);
  EXPECT_EQ(a.froms(), (Froms{"bleibt"}));

  EXPECT_EQ(*b.cloud->pull(), true);
  EXPECT_EQ(b.froms(), (Froms{"bleibt", "weg"}));  // kept: local-only records stay
  b.add(entry("neu", "auf B"));
  ASSERT_TRUE(b.cloud->push().result);

  EXPECT_EQ(*a.cloud->pull(), true);
  EXPECT_EQ(a.froms(), (Froms{"bleibt", "neu", "weg"}));
}

// The same record changed on both devices: the later change wins, ties keep the local one.
TEST_F(CloudSync, SameRecordNewerTimeWins) {
  auto shared_entry = entry("wort", "alt", 1000);
  Device a(server, "key-a", {shared_entry});
  sync.link_key("key-b", "key-a");
  Device b(server, "key-b");
  ASSERT_TRUE(a.cloud->setup(kPassword));
  ASSERT_TRUE(b.cloud->login_with_password(kPassword));

  auto on_a = shared_entry;
  on_a.to = "A";
  on_a.updated_at = 3000;
  auto on_b = shared_entry;
  on_b.to = "B";
  on_b.updated_at = 2000;
  ASSERT_TRUE(LocalJsonDictionary::open(b.file)->replace_entries({on_b}));
  ASSERT_TRUE(b.cloud->push().result);
  ASSERT_TRUE(LocalJsonDictionary::open(a.file)->replace_entries({on_a}));
  auto pushed = a.cloud->push();  // conflict: B's older change loses on A
  ASSERT_TRUE(pushed.result);
  EXPECT_EQ(LocalJsonDictionary::open(a.file)->entries()[0].to, "A");
  ASSERT_TRUE(*b.cloud->pull());
  EXPECT_EQ(LocalJsonDictionary::open(b.file)->entries()[0].to, "A");

  on_b.to = "gleich alt";
  on_b.updated_at = 3000;
  ASSERT_TRUE(LocalJsonDictionary::open(b.file)->replace_entries({on_b}));
  ASSERT_TRUE(a.cloud->push().result);  // same content, version moves on
  ASSERT_TRUE(*b.cloud->pull());
  EXPECT_EQ(LocalJsonDictionary::open(b.file)->entries()[0].to, "gleich alt");
}

TEST_F(CloudSync, PushFailuresAreRecorded) {
  Device a(server, "key-a", {entry("eins", "1")});
  auto none = a.cloud->push();
  EXPECT_EQ(error_text(none.result), "sync is not active (not setup or not logged in)");
  EXPECT_EQ(error_text(a.cloud->pull()), "sync is not active (not setup or not logged in)");
  EXPECT_EQ(a.cloud->state(), SyncState::Disabled);  // nothing recorded

  ASSERT_TRUE(a.cloud->setup(kPassword));
  const auto path = "/sync/vaults/" + sync.vault("key-a", "personal")->id + "/data";
  server.script("PUT", path, {Reply::status_only(401), Reply::status_only(401)});
  EXPECT_EQ(error_text(a.cloud->push().result), "client: not authenticated (401)");
  EXPECT_EQ(error_text(a.cloud->push().result), "client: not authenticated (401)");
  auto st = a.cloud->status();
  EXPECT_EQ(st.state, SyncState::Error);
  EXPECT_EQ(st.error_count, 2u);
  EXPECT_EQ(st.last_error, "not authenticated (401)");
  EXPECT_TRUE(st.last_attempt);

  sync.set_payload_limit(10);
  EXPECT_EQ(error_text(a.cloud->push().result), "client: payload too large, server limit 10 bytes");
  EXPECT_EQ(a.cloud->status().last_error, "payload too large, server limit 10 bytes");
  EXPECT_EQ(a.cloud->status().error_count, 3u);
  sync.set_payload_limit(FakeSyncServer::kDefaultPayloadLimit);

  server.script("PUT", path, {Reply::text(502, "Bad Gateway")});
  EXPECT_EQ(error_text(a.cloud->push().result), "client: server returned 502: Bad Gateway");

  // A file that cannot be read: the push fails locally; a readable file lets the next one through.
  std::filesystem::remove(a.file);
  std::filesystem::create_directory(a.file);
  auto broken = a.cloud->push();
  ASSERT_FALSE(broken.result);
  EXPECT_TRUE(broken.result.error().display().starts_with("local: io: ")) << broken.result.error().display();
  EXPECT_EQ(a.cloud->state(), SyncState::Error);
  std::filesystem::remove(a.file);
  ASSERT_TRUE(a.cloud->push().result);
  EXPECT_EQ(a.cloud->state(), SyncState::Idle);
  EXPECT_EQ(a.cloud->status().error_count, 0u);
  EXPECT_FALSE(a.cloud->status().last_error);
}

// A login that fails at any step names the step and leaves an earlier session alone.
TEST_F(CloudSync, LoginFailureTable) {
  const Account acc;
  const auto other = vc::generate_key_pair();
  const auto records = std::vector<DictionaryEntry>{entry("server", "S")};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  const auto with_vault = [&](FakeSyncServer::Vault v) {
    sync.set_keys("key", acc.bundle());
    sync.set_vault("key", v);
  };
  const Case cases[] = {
      {"no keys", [] {}, "sync not configured for this account"},
      {"no personal vault", [&] { sync.set_keys("key", acc.bundle()); }, "server returned no personal vault (unexpected)"},
      {"vault of another account", [&] { with_vault(acc.vault(records, 4, &other.private_key)); },
       "crypto: ChaCha20-Poly1305 operation failed (auth-tag mismatch or wrong key)"},
      {"private key of 48 bytes",
       [&] {
         sync.set_keys("key", acc.bundle(vc::Bytes(48, 1)));
         sync.set_vault("key", acc.vault(records, 4));
       },
       "crypto: invalid key length: expected 32, got 48"},
      {"payload not Base64",
       [&] {
         auto v = acc.vault(records, 4);
         v.encrypted_payload = "%%%%";
         with_vault(v);
       },
       "decode: Invalid symbol 37, offset 0."},
      {"payload too short",
       [&] {
         auto v = acc.vault(records, 4);
         v.encrypted_payload = "AAAA";
         with_vault(v);
       },
       "crypto: invalid key length: expected 12, got 3"},
      {"payload not a document",
       [&] {
         auto v = acc.vault(records, 4);
         v.encrypted_payload = *vc::seal_vault_payload(vc::as_bytes(R"({"snippets":[]})"), acc.data_key);
         with_vault(v);
       },
       "json: missing field `entries` at line 1 column 15"},
      {"expired key", [&] { server.script("GET", "/sync/keys", {Reply::status_only(401)}); }, "client: not authenticated (401)"},
  };
  for (const auto& c : cases) {
    sync.reset();
    Device d(server, "key", {entry("lokal", "L")});
    c.arrange();
    auto r = d.cloud->login_with_password(kPassword);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(error_text(r), c.expected) << c.name;
    EXPECT_FALSE(d.cloud->is_active()) << c.name;
    EXPECT_EQ(d.cloud->state(), SyncState::Disabled) << c.name;
    EXPECT_EQ(d.froms(), (Froms{"lokal"})) << c.name;
  }

  // Wrong password, after a good login: the session stays.
  sync.reset();
  Device d(server, "key");
  sync.set_keys("key", acc.bundle());
  sync.set_vault("key", acc.vault(records, 4));
  ASSERT_TRUE(d.cloud->login_with_password(kPassword));
  EXPECT_EQ(d.froms(), (Froms{"server"}));
  EXPECT_EQ(error_text(d.cloud->login_with_password("falsch")),
            "crypto: AES-GCM operation failed (auth-tag mismatch or wrong key)");
  EXPECT_EQ(d.cloud->session_version(), 4u);
  // A silent login with the key that is already unlocked.
  ASSERT_TRUE(d.cloud->login_with_private_key(acc.keys.private_key));
  EXPECT_EQ(error_text(d.cloud->login_with_private_key(other.private_key)),
            "crypto: ChaCha20-Poly1305 operation failed (auth-tag mismatch or wrong key)");
  EXPECT_TRUE(d.cloud->is_active());
}

TEST_F(CloudSync, PullOpensOnlyNewerVersions) {
  const Account acc;
  Device d(server, "key");
  sync.set_keys("key", acc.bundle());
  sync.set_vault("key", acc.vault({entry("sieben", "7")}, 7));
  ASSERT_TRUE(d.cloud->login_with_private_key(acc.keys.private_key));

  // The same version again, with a payload that would not open: not looked at.
  auto same = acc.vault({}, 7);
  same.encrypted_payload = "kaputt";
  sync.set_vault("key", same);
  server.script("GET", "/sync/vaults/vault-7/data", {Reply::json({{"payloadSize", 1}, {"version", 7}, {"encryptedPayload", "x"}})});
  EXPECT_EQ(*d.cloud->pull(), false);
  EXPECT_EQ(*d.cloud->pull(), false);  // 304

  sync.set_vault("key", acc.vault({entry("acht", "8")}, 8));
  d.add(entry("lokal", "gerade gespeichert"));  // saved by the managed store just before the pull
  klog::ScopedCapture logs;
  EXPECT_EQ(*d.cloud->pull(), true);
  EXPECT_TRUE(logs.contains(klog::Level::Info, "auto-pull: merged server v8 into local (1 entries)"));
  EXPECT_EQ(d.cloud->session_version(), 8u);
  EXPECT_EQ(d.froms(), (Froms{"acht", "lokal", "sieben"}));
  EXPECT_EQ(d.cloud->state(), SyncState::Idle);  // pulls leave the status alone
}

// A save that fails loses nothing: the file keeps its content, the version stays, so the next
// pull brings the data again.
TEST_F(CloudSync, DiskFailureDuringPullLosesNothing) {
  const Account acc;
  Device d(server, "key", {entry("lokal", "L")});
  sync.set_keys("key", acc.bundle());
  sync.set_vault("key", acc.vault({entry("eins", "1")}, 1));
  ASSERT_TRUE(d.cloud->login_with_private_key(acc.keys.private_key));
  const auto before = kestavion_testing::read_file(d.file);

  sync.set_vault("key", acc.vault({entry("zwei", "2")}, 2));
  const auto tmp = d.dir.path() / "dictionary.json.tmp";
  std::filesystem::create_directory(tmp);  // the temporary file cannot be made
  auto r = d.cloud->pull();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("local: io: ")) << r.error().display();
  EXPECT_EQ(kestavion_testing::read_file(d.file), before);
  EXPECT_EQ(d.cloud->session_version(), 1u);

  // The conflict branch of a push fails the same way and merges nothing.
  auto pushed = d.cloud->push();
  ASSERT_FALSE(pushed.result);
  EXPECT_FALSE(pushed.merged);
  EXPECT_EQ(kestavion_testing::read_file(d.file), before);

  std::filesystem::remove(tmp);
  EXPECT_EQ(*d.cloud->pull(), true);
  EXPECT_EQ(d.froms(), (Froms{"eins", "lokal", "zwei"}));
}

// While pulls rewrite the file, a reader sees the old or the new list, never a torn one.
TEST_F(CloudSync, FileStaysWholeDuringPulls) {
  const Account acc;
  std::vector<DictionaryEntry> many;
  for (int i = 0; i < 300; ++i) many.push_back(entry("wort " + std::to_string(i), std::string(200, 'x')));
  Device d(server, "key", many);
  sync.set_keys("key", acc.bundle());
  sync.set_vault("key", acc.vault({}, 1));
  ASSERT_TRUE(d.cloud->login_with_private_key(acc.keys.private_key));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      const auto text = kestavion_testing::read_file(d.file);
      auto doc = kestavion_base::strict_json::parse(text);
      if (!doc || !doc->is_array() || doc->items().size() < many.size()) ++torn;
      ++reads;
    }
  });
  for (std::uint64_t v = 2; v < 12; ++v) {
    sync.set_vault("key", acc.vault({entry("server " + std::to_string(v), "s")}, v));
    ASSERT_TRUE(*d.cloud->pull());
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(d.froms().size(), many.size() + 10);
}
