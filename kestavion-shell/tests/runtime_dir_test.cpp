// The runtime folder of a data folder.
#include "../src/runtime_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "kestavion_platform/env.hpp"
#include "kestavion_testing/temp_dir.hpp"

using namespace kestavion_shell;
using namespace kestavion_shell::detail;

// The runtime folder: ours, 0700, keyed by the data folder; a folder of another user is refused.
TEST(RuntimeDir, PrivateAndKeyedByTheDataFolder) {
  kestavion_testing::TempDir base("kv-rt");
  kestavion_platform::env::ScopedEnv env({{"XDG_RUNTIME_DIR", base.path().string()}});
  auto a = ensure_runtime_dir(std::filesystem::path("/data/a"));
  auto a2 = ensure_runtime_dir(std::filesystem::path("/data/a/"));
  auto b = ensure_runtime_dir(std::filesystem::path("/data/b"));
  ASSERT_TRUE(a && a2 && b);
  EXPECT_EQ(*a, *a2);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), base.path());
  struct stat st {};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Opened-up rights are taken back; a symbolic link is no folder of ours.
  ::chmod(a->c_str(), 0777);
  ASSERT_TRUE(ensure_private_dir(*a));
  ::stat(a->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto link = base.path() / "link";
  std::filesystem::create_directory_symlink(*b, link);
  EXPECT_FALSE(ensure_private_dir(link));
  if (::geteuid() == 0) {
    const auto foreign = base.path() / "foreign";
    std::filesystem::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto r = ensure_private_dir(foreign);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("belongs to another user"), std::string::npos);
  }
}
