// A save of "config.toml" that is killed or runs out of disk leaves the old or the new file whole.
// Each case saves in a forked child so that the kill or the full disk hits only the child.
#include "config_fixture.hpp"
#include "kestavion_core/config.hpp"
#include "kestavion_core/config_toml.hpp"
#include "kestavion_testing/disk_full.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>

using namespace kestavion_core::config;
using kestavion_core::config::test_support::DataFolder;

namespace {

AppConfig changed_config() {
  AppConfig c;
  c.onboarding_complete = true;
  c.hotkeys.dictation = {{"Ctrl", "Alt", "Shift"}, "D"};
  c.audio.selected_mic = "Mikrofon (USB Audio Device) mit einem längeren Namen";
  c.history.max_entries = 20;
  return c;
}

// The child saves the new and the old record in turn and reports each finished save on a pipe; the
// parent lets it finish 0 to 2 saves first (one finished save leaves the new file), then kills it
// at a random moment within about one save's time, measured as the child goes. So the kills fall
// inside and between saves whatever the machine's speed.
TEST(ConfigSave, KilledSavesLeaveTheOldOrTheNewWholeFile) {
  DataFolder f;
  const AppConfig old_config;
  const AppConfig new_config = changed_config();
  const std::string old_text = *write_config_toml(old_config);
  const std::string new_text = *write_config_toml(new_config);
  ASSERT_TRUE(save_config(old_config).has_value());

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> finished_first(0, 2);
  std::uniform_real_distribution<double> fraction(0.0, 1.5);
  int saw_new = 0;
  int saw_old = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      (void)!::write(progress[1], "r", 1);
      for (bool flip = true;; flip = !flip) {
        (void)save_config(flip ? new_config : old_config);
        (void)!::write(progress[1], "s", 1);
      }
    }
    ::close(progress[1]);
    char byte = 0;
    ASSERT_EQ(::read(progress[0], &byte, 1), 1);
    // Wait for the finished saves asked for; the time of the last one sets the kill's range.
    auto last = std::chrono::steady_clock::now();
    std::chrono::microseconds save_time(300);
    for (int n = finished_first(random); n > 0; --n) {
      ASSERT_EQ(::read(progress[0], &byte, 1), 1);
      const auto now = std::chrono::steady_clock::now();
      save_time = std::max(save_time, std::chrono::duration_cast<std::chrono::microseconds>(now - last));
      last = now;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(fraction(random) * save_time.count())));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(progress[0]);

    const std::string text = f.read();
    ASSERT_TRUE(text == old_text || text == new_text) << "torn file of " << text.size() << " bytes";
    saw_new += text == new_text;
    saw_old += text == old_text;
    EXPECT_EQ(load_config(), text == new_text ? new_config : old_config);
  }
  EXPECT_GT(saw_new, 0) << "the kills never fell after a finished save";
  EXPECT_GT(saw_old, 0);
}

TEST(ConfigSave, DiskFullReportsTheErrorAndKeepsTheOldFile) {
  DataFolder f;
  ASSERT_TRUE(save_config(AppConfig{}).has_value());
  const std::string before = f.read();

  const std::string report = kestavion_testing::with_file_size_limit(200, [] {
    const auto saved = save_config(changed_config());
    return saved ? std::string("saved") : saved.error();
  });
  EXPECT_EQ(report, "Konfiguration schreiben fehlgeschlagen: File too large");
  EXPECT_EQ(f.read(), before);
  EXPECT_EQ(load_config(), AppConfig{});

  // The failed save left its partial temporary file; the next save takes it over and removes it.
  const auto tmp = f.dir / "config.toml.tmp";
  EXPECT_TRUE(std::filesystem::exists(tmp));
  ASSERT_TRUE(save_config(changed_config()).has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_EQ(load_config(), changed_config());
}

}  // namespace
