// The Secret Service store against a real gnome-keyring-daemon. The executable runs itself again
// inside a private D-Bus session (dbus-run-session) in which a throw-away keyring daemon, with its
// files in a temporary folder, is started and unlocked with a random password.
#include "kestavion_platform/credentials.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace creds = kestavion_platform::credentials;

namespace {

constexpr const char* kInsideVar = "KESTAVION_ITEST_SECRET_SESSION";

// $1: temporary folder, then the command to run. Waits (at most 10 s) until the daemon owns the
// Secret Service name, runs the command, and always stops the daemon and removes the folder.
constexpr const char* kSessionScript = R"sh(
set -u
tmp="$1"; shift
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
daemon=""
cleanup() {
  if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
pw=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
printf '%s' "$pw" | gnome-keyring-daemon --foreground --unlock --components=secrets >"$tmp/daemon.log" 2>&1 &
daemon=$!
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ] || ! kill -0 "$daemon" 2>/dev/null; then
    echo "gnome-keyring-daemon did not take the Secret Service name" >&2
    cat "$tmp/daemon.log" >&2
    exit 1
  fi
  sleep 0.05
done
KESTAVION_ITEST_SECRET_SESSION=1 "$@"
rc=$?
exit "$rc"
)sh";

int run_inside_session(int argc, char** argv) {
  char tmpl[] = "/tmp/kestavion-keyring-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  std::array<char, 4096> self{};
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) {
    std::perror("readlink /proc/self/exe");
    return 1;
  }
  std::vector<const char*> args = {"dbus-run-session", "--", "sh", "-c", kSessionScript, "kestavion-keyring",
                                   tmpl, self.data()};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp(args[0], const_cast<char* const*>(args.data()));
  std::fprintf(stderr, "cannot start dbus-run-session: %s\n", std::strerror(errno));
  rmdir(tmpl);
  return 1;
}

// What secret-tool, an independent client, finds under the application identifier and folder.
std::optional<std::string> lookup_with_secret_tool(const std::string& target) {
  const std::string cmd = "secret-tool lookup application de.tuvamo.kestavion data-folder '" + target + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  std::array<char, 256> buf{};
  size_t got = 0;
  while ((got = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), got);
  if (pclose(p) != 0) return std::nullopt;
  return out;
}

}  // namespace

TEST(SecretServiceStore, WriteReadRemoveAgainstGnomeKeyring) {
  creds::SecretServiceStore store;
  const std::filesystem::path a = "/srv/kestavion-a";
  const std::filesystem::path b = "/srv/kestavion-b";

  EXPECT_EQ(store.read(a).value(), std::nullopt);
  EXPECT_TRUE(store.remove(a).has_value()) << "removing an absent entry succeeds";

  ASSERT_TRUE(store.write(a, "sk-alpha").has_value());
  ASSERT_TRUE(store.write(b, "").has_value());
  EXPECT_EQ(store.read(a).value(), "sk-alpha");
  EXPECT_EQ(store.read(b).value(), std::optional<std::string>("")) << "an empty key is not the absence of one";
  EXPECT_EQ(lookup_with_secret_tool("/srv/kestavion-a"), "sk-alpha");

  ASSERT_TRUE(store.write("/srv/./kestavion-a/", "sk-beta").has_value());  // replaces, same folder
  EXPECT_EQ(store.read(a).value(), "sk-beta");

  const std::string bytes("n\0ul\xff", 5);
  ASSERT_TRUE(store.write(b, bytes).has_value());
  EXPECT_EQ(store.read(b).value(), bytes);

  ASSERT_TRUE(store.remove(a).has_value());
  EXPECT_EQ(store.read(a).value(), std::nullopt);
  EXPECT_EQ(store.read(b).value(), bytes) << "the other folder keeps its key";
  ASSERT_TRUE(store.remove(b).has_value());
  EXPECT_EQ(store.read(b).value(), std::nullopt);
}

TEST(SecretServiceStore, NonUtf8FolderGetsItsOwnEntry) {
  creds::SecretServiceStore store;
  const std::filesystem::path odd = std::string("/srv/ke\xffstavion");
  const std::filesystem::path plain = "/srv/ke";
  ASSERT_TRUE(store.write(odd, "odd").has_value());
  ASSERT_TRUE(store.write(plain, "plain").has_value());
  EXPECT_EQ(store.read(odd).value(), "odd");
  EXPECT_EQ(store.read(plain).value(), "plain");
  EXPECT_TRUE(store.remove(odd).has_value());
  EXPECT_TRUE(store.remove(plain).has_value());
}

// scripts/login.sh (how the README gets a key in without the login page) files the key where the
// program reads it: under the data folder's absolute path, from standard input.
TEST(SecretServiceStore, TheLoginScriptStoresWhereTheProgramReads) {
  creds::SecretServiceStore store;
  char work[] = "/tmp/kestavion-login-XXXXXX";
  ASSERT_NE(mkdtemp(work), nullptr);
  const std::filesystem::path data = std::filesystem::path(work) / "Kestavion";
  const std::string script = KV_SOURCE_DIR "/scripts/login.sh";
  const std::string cmd = "cd '" + std::string(work) +
                          "' && printf '%s' 'kv-login-key' | KESTAVION_DATA_DIR=./x/../Kestavion/ '" + script + "' 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(store.read(data).value(), "kv-login-key");
  EXPECT_TRUE(store.remove(data).has_value());
  const std::string blank = "printf '  ' | KESTAVION_DATA_DIR='" + data.string() + "' '" + script + "' 2>/dev/null";
  EXPECT_NE(std::system(blank.c_str()), 0);
  EXPECT_EQ(store.read(data).value(), std::nullopt);
  rmdir(work);
}

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (!listing && !std::getenv(kInsideVar)) return run_inside_session(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
