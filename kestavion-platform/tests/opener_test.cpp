/*
 * Checks open() in two ways: against a ScopedRecorder that collects targets in place of a launch,
 * and by starting a script found through PATH that writes down its arguments.
 */
#include "kestavion_platform/opener.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kestavion_testing/temp_dir.hpp"

namespace op = kestavion_platform::opener;

TEST(Opener, RecorderTakesTargetsAndForcedFailures) {
  op::ScopedRecorder rec;
  ASSERT_TRUE(op::open("mailto:a@b.de"));
  // The forced failure covers one call: the second open fails with this text and is not recorded,
  // the third succeeds again.
  rec.fail_next("no handler");
  auto failed = op::open("https://example.org/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no handler");
  ASSERT_TRUE(op::open("/home/u/Verlauf"));
  EXPECT_EQ(rec.opened(), (std::vector<std::string>{"mailto:a@b.de", "/home/u/Verlauf"}));
}

TEST(Opener, RefusesTargetsThatReadAsOptions) {
  op::ScopedRecorder rec;
  EXPECT_FALSE(op::open(""));
  EXPECT_FALSE(op::open("--help"));
  EXPECT_TRUE(rec.opened().empty());
}

// The real path: xdg-open (here a stand-in script first on PATH) gets the target as one argument,
// whatever characters it holds; nothing is interpreted by a shell.
TEST(Opener, StartsXdgOpenWithTheTargetAsOneArgument) {
  kestavion_testing::TempDir dir("kv-opener");
  const auto out = dir.path() / "args.txt";
  const auto script = dir.path() / "xdg-open";
  {
    std::ofstream f(script);
    // Writing to .part and renaming it means args.txt appears only when complete, so the wait
    // below cannot read half a file.
    f << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << out.string() << ".part'\nmv '" << out.string()
      << ".part' '" << out.string() << "'\n";
  }
  ::chmod(script.c_str(), 0700);
  // Copied because setenv may invalidate the pointer getenv returned.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  const std::string target = "https://example.org/a b;$(echo x)&x='1' \"q\"";
  auto r = op::open(target);
  ::setenv("PATH", old_path.c_str(), 1);
  // Asserted only after PATH is restored, since a failure leaves the test here.
  ASSERT_TRUE(r) << r.error();
  // The script may still be running when open() returns, hence the polling.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(kestavion_testing::read_file(out), "1\n" + target + "\n");
}
