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
