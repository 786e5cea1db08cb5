// Where the runtime folder lives when the user has no runtime folder of their own.
#include "../src/runtime_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "../src/http.hpp"
#include "kestavion_base/crypto.hpp"
#include "kestavion_platform/env.hpp"
#include "kestavion_testing/temp_dir.hpp"

using namespace kestavion_shell::detail;

namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

// Without XDG_RUNTIME_DIR the runtime folder is ".runtime" in the data folder, which no other user
// can take first: a folder another user made under the old shared name in /tmp changes nothing.
TEST(RuntimeDir, WithoutARuntimeFolderOfTheUsersOwnItLivesInTheDataFolder) {
  kestavion_testing::TempDir base("kv-rt-data");
  kestavion_platform::env::ScopedEnv env({{"XDG_RUNTIME_DIR", std::nullopt}});
  const auto data = base.path() / "Kestavion";

  std::optional<kestavion_testing::TempDir> squatted;
  std::filesystem::path shared_name;
  if (::geteuid() == 0) {
    const auto digest = kestavion_base::crypto::sha256(kestavion_base::crypto::as_bytes(data.string()));
    shared_name = std::filesystem::path("/tmp") / fmt::format("kestavion-0-{}", hex(std::span(digest).first(8)));
    std::filesystem::create_directory(shared_name);
    ASSERT_EQ(::chown(shared_name.c_str(), 65534, 65534), 0);
  }

  const mode_t old_umask = ::umask(022);
  auto dir = ensure_runtime_dir(data);
  ::umask(old_umask);
  if (!shared_name.empty()) std::filesystem::remove(shared_name);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, data / ".runtime");
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(ensure_runtime_dir(base.path() / "Kestavion/").value_or(""), *dir);

  // A runtime folder of the user's own still wins.
  kestavion_platform::env::ScopedEnv xdg({{"XDG_RUNTIME_DIR", base.path().string()}});
  auto in_xdg = ensure_runtime_dir(data);
  ASSERT_TRUE(in_xdg) << in_xdg.error();
  EXPECT_EQ(in_xdg->parent_path(), base.path());
}
