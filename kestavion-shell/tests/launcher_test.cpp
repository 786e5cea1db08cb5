// The launcher's pieces: the page file and the browser's command line.
#include "../src/launcher.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../src/runtime_dir.hpp"
#include "kestavion_platform/env.hpp"
#include "kestavion_testing/temp_dir.hpp"

using namespace kestavion_shell;
using namespace kestavion_shell::detail;

// The browser never sees the secret on its command line; it opens a file that forwards it.
TEST(Launcher, SecretOnlyInThePrivatePageFile) {
  kestavion_testing::TempDir dir("kv-launch");
  const std::string secret(64, 'c');
  const std::string url = "http://127.0.0.1:28417/index.html#kv-secret=" + secret;
  const auto file = dir.path() / "window-main.html";
  ASSERT_TRUE(write_private_file(file, redirect_page(url)));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto page = kestavion_testing::read_file(file);
  EXPECT_NE(page.find("location.replace(\"" + url + "\")"), std::string::npos) << page;
  EXPECT_NE(page.find("content=\"0;url=" + url + "\""), std::string::npos);

  for (bool root : {false, true}) {
    const auto argv = browser_argv("/usr/bin/chromium", dir.path() / "browser" / "main", file, {920, 640}, std::nullopt, root);
    for (const auto& a : argv) EXPECT_EQ(a.find(secret), std::string::npos) << a;
    EXPECT_EQ(argv.front(), "/usr/bin/chromium");
    EXPECT_EQ(argv.back(), "--app=file://" + file.string());
    for (const char* flag : {"--no-first-run", "--disable-background-networking", "--disable-component-update",
                             "--disable-sync", "--window-size=920,640"}) {
      EXPECT_NE(std::find(argv.begin(), argv.end(), flag), argv.end()) << flag;
    }
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--no-sandbox") != argv.end(), root);
  }
}

// Markup in the address cannot leave the script string or the attribute.
TEST(Launcher, PageFileEscapesTheAddress) {
  const auto page = redirect_page("http://127.0.0.1:1/a\"</script><script>x()</script>&b");
  EXPECT_EQ(page.find("</script><script>x()"), std::string::npos);
  EXPECT_NE(page.find("&quot;"), std::string::npos);
}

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
