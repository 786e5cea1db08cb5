#include "kestavion_platform/credentials.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace creds = kestavion_platform::credentials;

TEST(MemoryCredentialStore, KeepsOneSecretPerFolder) {
  creds::MemoryCredentialStore store;
  EXPECT_EQ(store.read("/data/a").value(), std::nullopt);
  EXPECT_TRUE(store.remove("/data/a").has_value());  // nothing there: still a success

  ASSERT_TRUE(store.write("/data/a", "key-a").has_value());
  ASSERT_TRUE(store.write("/data/b", "").has_value());  // an empty key is a key
  EXPECT_EQ(store.read("/data/a").value(), "key-a");
  EXPECT_EQ(store.read("/data/b").value(), std::optional<std::string>(""));

  ASSERT_TRUE(store.write("/data/a/", "key-a2").has_value());  // same folder, other spelling
  EXPECT_EQ(store.read("/data/./a").value(), "key-a2");
  EXPECT_EQ(store.size(), 2u);

  ASSERT_TRUE(store.remove("/data/a").has_value());
  EXPECT_EQ(store.read("/data/a").value(), std::nullopt);
  EXPECT_EQ(store.read("/data/b").value(), std::optional<std::string>(""));
}

TEST(MemoryCredentialStore, InjectedFailureAffectsEveryCall) {
  creds::MemoryCredentialStore store;
  ASSERT_TRUE(store.write("/d", "k").has_value());
  store.set_failure("locked");
  EXPECT_EQ(store.read("/d").error().display(), "locked");
  EXPECT_EQ(store.write("/d", "x").error().display(), "locked");
  EXPECT_EQ(store.remove("/d").error().display(), "locked");
  store.set_failure(std::nullopt);
  EXPECT_EQ(store.read("/d").value(), "k");
}

namespace {

// The in-memory store, counting the reads that reach it.
class CountingStore final : public creds::CredentialStore {
 public:
  creds::MemoryCredentialStore memory;
  int reads = 0;

  creds::Result<std::optional<std::string>> read(const std::filesystem::path& d) override {
    ++reads;
    return memory.read(d);
  }
  creds::Result<void> write(const std::filesystem::path& d, std::string_view s) override { return memory.write(d, s); }
  creds::Result<void> remove(const std::filesystem::path& d) override { return memory.remove(d); }
};

}  // namespace

// The key is read from the store once and then answered from memory; sign-out drops it, a new
// login replaces it, and whatever went wrong or was not found is asked again.
TEST(CachedCredentialStore, ReadsTheStoreOnceAndFollowsWritesAndRemovals) {
  auto inner = std::make_shared<CountingStore>();
  creds::CachedCredentialStore store(inner);
  ASSERT_TRUE(inner->memory.write("/data/a", "key-a").has_value());

  EXPECT_EQ(store.read("/data/a").value(), "key-a");
  EXPECT_EQ(store.read("/data/./a/").value(), "key-a");  // the same folder
  EXPECT_EQ(inner->reads, 1);

  // Nothing found is not kept: a keyring that could not be reached yet may hold the key later.
  EXPECT_EQ(store.read("/data/b").value(), std::nullopt);
  ASSERT_TRUE(inner->memory.write("/data/b", "key-b").has_value());
  EXPECT_EQ(store.read("/data/b").value(), "key-b");
  EXPECT_EQ(inner->reads, 3);

  // Sign-out: gone from the store and from memory; known to be absent without asking.
  ASSERT_TRUE(store.remove("/data/a").has_value());
  EXPECT_EQ(inner->memory.read("/data/a").value(), std::nullopt);
  EXPECT_EQ(store.read("/data/a").value(), std::nullopt);
  // A new login: stored, and the new key answered from memory.
  ASSERT_TRUE(store.write("/data/a", "key-new").has_value());
  EXPECT_EQ(inner->memory.read("/data/a").value(), "key-new");
  EXPECT_EQ(store.read("/data/a").value(), "key-new");
  EXPECT_EQ(inner->reads, 3);

  // A failed write leaves the store's state unknown: the next read asks again.
  inner->memory.set_failure("locked");
  EXPECT_EQ(store.write("/data/a", "key-x").error().display(), "locked");
  EXPECT_EQ(store.read("/data/a").error().display(), "locked");
  inner->memory.set_failure(std::nullopt);
  EXPECT_EQ(store.read("/data/a").value(), "key-new");
  EXPECT_EQ(inner->reads, 5);
}

TEST(CredentialTarget, AbsoluteNormalPathOrHexForNonUtf8) {
  EXPECT_EQ(creds::credential_target("/a/b/../c/"), "/a/c");
  EXPECT_EQ(creds::credential_target("/"), "/");
  EXPECT_EQ(creds::credential_target("rel"), (std::filesystem::current_path() / "rel").string());
  EXPECT_EQ(creds::credential_target(""), std::filesystem::current_path().string());
  EXPECT_EQ(creds::credential_target(std::string("/x\xff")), "hex:2f78ff");
}

TEST(DefaultStore, ScopedStoreIsInstalledAndRestored) {
  auto outer = std::make_shared<creds::MemoryCredentialStore>();
  creds::ScopedDefaultStore a(outer);
  {
    auto inner = std::make_shared<creds::MemoryCredentialStore>();
    creds::ScopedDefaultStore b(inner);
    EXPECT_EQ(creds::default_store(), inner);
  }
  EXPECT_EQ(creds::default_store(), outer);
}

// Without any session bus there is no Secret Service: nothing is found, removing succeeds and
// writing fails with a text rather than hanging or crashing.
TEST(SecretServiceStore, WithoutSessionBus) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestavion-no-bus", 1);
  creds::SecretServiceStore store(std::chrono::seconds(5));
  EXPECT_EQ(store.read("/data/a").value(), std::nullopt);
  EXPECT_TRUE(store.remove("/data/a").has_value());
  auto w = store.write("/data/a", "k");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().display(), "no Secret Service available (org.freedesktop.secrets)");
}
