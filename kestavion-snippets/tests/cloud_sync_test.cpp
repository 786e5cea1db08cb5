/*
 * Runs the snippets cloud store against a fake server, next to a dictionary store that creates the
 * account keys the snippets side depends on. Each Device is a separate installation with its own
 * directory and key, and two devices reach the same account once their keys are linked. The tests
 * cover set-up and login order, exchange of records between devices, disconnecting, and the checks
 * on the account's public key.
 */
#include "kestavion_testing/error_text.hpp"
#include "kestavion_base/base64.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_dictionary/cloud_sync.hpp"
#include "kestavion_snippets/cloud_sync.hpp"
#include "kestavion_testing/fake_sync_server.hpp"
#include "kestavion_testing/temp_dir.hpp"

#include <gtest/gtest.h>

using namespace kestavion_snippets;
using namespace kestavion_snippets::cloud_sync;
using kestavion_dictionary::cloud_sync::CloudSyncedDictionary;
using kestavion_testing::FakeApiServer;
using kestavion_testing::FakeSyncServer;
using kestavion_testing::Reply;
using kestavion_testing::TempDir;
namespace klog = kestavion_base::log;
namespace vc = kestavion_vault_crypto;
using namespace std::chrono_literals;

using kestavion_testing::error_text;

namespace {

constexpr const char* kPassword = "geheim";

// A fresh id for each call keeps records of different devices distinct in a merge; the fixed,
// equal timestamps mark them as never edited.
TextSnippet snippet(std::string trigger, std::string replacement) {
  TextSnippet s;
  s.id = kestavion_dictionary::Uuid::new_v4();
  s.trigger = std::move(trigger);
  s.replacement = std::move(replacement);
  s.created_at = s.updated_at = 1000;
  return s;
}

// One installation with both cloud stores.
struct Device {
  // Declared first so that it is destroyed last, after the stores that use files in it.
  TempDir dir{"kv-snip-sync"};
  std::optional<CloudSyncedDictionary> dictionary;
  std::optional<CloudSyncedSnippets> snippets;

  Device(const FakeApiServer& server, const std::string& key, std::vector<TextSnippet> initial = {}) {
    const auto file = dir.path() / "text_snippets.json";
    // The seed file has to be written before the store below opens it. replace_entries() on an
    // empty store does that without the length checks.
    if (!initial.empty()) {
      EXPECT_TRUE(LocalJsonSnippets::empty(file).replace_entries(std::move(initial)));
    }
    const sync_client::ClientConfig config{server.base_url(), key, 10s};
    dictionary.emplace(*CloudSyncedDictionary::open(key, dir.path() / "dictionary.json", config));
    snippets.emplace(*CloudSyncedSnippets::open(key, file, config));
  }

  // Reads the file through a fresh store, so it shows what was saved and not what the synced store
  // holds in memory. Sorting makes the comparison independent of merge order.
  std::vector<std::string> triggers() const {
    const auto store = LocalJsonSnippets::open(dir.path() / "text_snippets.json");
    std::vector<std::string> out;
    for (const auto& s : store->snippets()) out.push_back(s.trigger);
    std::sort(out.begin(), out.end());
    return out;
  }
};

using Triggers = std::vector<std::string>;

class SnippetsSync : public ::testing::Test {
 protected:
  // Must stand before `sync`, which is constructed from it.
  FakeApiServer server;
  FakeSyncServer sync{server};
};

}  // namespace

TEST_F(SnippetsSync, SetUpWithoutPasswordThenLoginElsewhere) {
  Device a(server, "key-a", {snippet("mfg", "Mit freundlichen Grüßen")});
  // From here on both keys lead to one account, so keys and vaults made through one device are
  // seen by the other.
  sync.link_key("key-b", "key-a");
  Device b(server, "key-b", {snippet("adr", "Hauptstraße 1")});

  // Without account keys nothing is created.
  EXPECT_EQ(a.snippets->account_status(), (std::pair{false, false}));
  EXPECT_EQ(*a.snippets->account_has_keys(), false);
  EXPECT_EQ(error_text(a.snippets->setup(std::nullopt)), "snippets sync requires dictionary sync to be active first");
  // The refusal comes before any vault request is sent.
  EXPECT_EQ(server.count("/sync/vaults"), 0u);
  EXPECT_EQ(error_text(b.snippets->login_with_password(kPassword)),
            "snippets sync requires dictionary sync to be active first");

  // Creates the account keys, which turns the first half of the status pair true; the second half,
  // the snippets vault, stays false until B's set-up.
  ASSERT_TRUE(a.dictionary->setup(kPassword));
  EXPECT_EQ(a.snippets->account_status(), (std::pair{true, false}));

  // B makes the snippets vault with the public key alone; its session has no private key.
  klog::ScopedCapture logs;
  ASSERT_TRUE(b.snippets->setup(std::nullopt));
  EXPECT_TRUE(logs.contains(klog::Level::Info, "snippets sync setup complete", "kestavion_snippets::cloud_sync"));
  EXPECT_EQ(b.snippets->state(), SyncState::Idle);
  EXPECT_TRUE(b.snippets->is_active());
  EXPECT_FALSE(b.snippets->session());
  EXPECT_EQ(a.snippets->account_status(), (std::pair{true, true}));
  EXPECT_EQ(error_text(b.snippets->setup(std::nullopt)), "client: snippets-vault already exists for this account (409)");

  // A opens it with the password and gets B's snippets; its own stay.
  ASSERT_TRUE(a.snippets->login_with_password(kPassword));
  EXPECT_TRUE(a.snippets->session_private_key());
  EXPECT_EQ(a.triggers(), (Triggers{"adr", "mfg"}));
  // A's list now holds "adr" and "mfg", so this push is what brings "mfg" to B.
  ASSERT_TRUE(a.snippets->push().result);
  EXPECT_EQ(*b.snippets->pull(), true);
  EXPECT_EQ(b.triggers(), (Triggers{"adr", "mfg"}));
  // Server records are taken unvalidated (a trigger shorter than the store allows).
  ASSERT_TRUE(LocalJsonSnippets::open(a.dir.path() / "text_snippets.json")->replace_entries({snippet("ab", "kurz")}));
  ASSERT_TRUE(a.snippets->push().result);
  EXPECT_EQ(*b.snippets->pull(), true);
  EXPECT_EQ(b.triggers(), (Triggers{"ab", "adr", "mfg"}));
}

TEST_F(SnippetsSync, LocalDisconnectEndsTheSession) {
  Device a(server, "key-a");
  ASSERT_TRUE(a.dictionary->setup(kPassword));
  ASSERT_TRUE(a.snippets->setup(std::nullopt));
  klog::ScopedCapture logs;
  a.snippets->disconnect_local();
  EXPECT_TRUE(logs.contains(klog::Level::Info, "snippets sync locally disconnected"));
  EXPECT_EQ(a.snippets->state(), SyncState::Disabled);
  EXPECT_FALSE(a.snippets->is_active());
  // After the disconnect, push and pull fail with an error of their own instead of reaching for
  // the server.
  EXPECT_EQ(error_text(a.snippets->push().result), "snippets sync not active");
  EXPECT_EQ(error_text(a.snippets->pull()), "snippets sync not active");
  a.snippets->disconnect_local();  // again, without a session
  EXPECT_EQ(a.snippets->state(), SyncState::Disabled);

  // The kept store logs in again with the unlocked key.
  ASSERT_TRUE(a.snippets->login_with_private_key(*a.dictionary->session_private_key()));
  EXPECT_EQ(a.snippets->state(), SyncState::Idle);
}

// The set-up refuses a public key it cannot use, or one that is not the unlocked account's.
TEST_F(SnippetsSync, SetUpChecksThePublicKey) {
  Device a(server, "key-a");
  ASSERT_TRUE(a.dictionary->setup(kPassword));
  // The good bundle is kept unchanged so that it can be put back at the end.
  auto bundle = *sync.keys("key-a");
  const auto unlocked = a.dictionary->session_private_key();
  // 31 and 33 bytes sit on either side of the required 32. In the third case the space after
  // "nicht" is the invalid symbol: character code 32 at offset 5.
  const std::pair<std::string, std::string> bad[] = {
      {kestavion_base::base64::encode(vc::Bytes(31, 1)), "decode: public_key length != 32"},
      {kestavion_base::base64::encode(vc::Bytes(33, 1)), "decode: public_key length != 32"},
      {"nicht base64", "decode: Invalid symbol 32, offset 5."},
  };
  for (const auto& [pub, text] : bad) {
    auto changed = bundle;
    changed["publicKey"] = pub;
    sync.set_keys("key-a", changed);
    EXPECT_EQ(error_text(a.snippets->setup(std::nullopt)), text);
  }
  auto swapped = bundle;
  // This key decodes and has the right length, so only the comparison with the unlocked private
  // key can refuse it.
  swapped["publicKey"] = kestavion_base::base64::encode(vc::generate_key_pair().public_key);
  sync.set_keys("key-a", swapped);
  EXPECT_EQ(error_text(a.snippets->setup(unlocked)), "decode: public_key does not belong to the unlocked account key");
  EXPECT_EQ(server.count("/sync/vaults"), 0u);
  EXPECT_FALSE(a.snippets->is_active());

  sync.set_keys("key-a", bundle);
  // Succeeds with the original bundle, which shows that the refusals above came from the altered
  // key alone.
  ASSERT_TRUE(a.snippets->setup(unlocked));

  server.script("GET", "/sync/keys", {Reply::status_only(401)});
  EXPECT_EQ(error_text(a.snippets->account_has_keys()), "not authenticated (401)");
  server.script("GET", "/sync/vaults", {Reply::status_only(500)});
  // The vault exists by now, but with its listing answered by 500 the status reports false for it
  // instead of an error. account_has_keys() above does pass its 401 on.
  EXPECT_EQ(a.snippets->account_status(), (std::pair{true, false}));
}
