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

TEST(ConfigSave, KilledSavesLeaveTheOldOrTheNewWholeFile) {
  DataFolder f;
  const AppConfig old_config;
  const AppConfig new_config = changed_config();
  const std::string old_text = *write_config_toml(old_config);
  const std::string new_text = *write_config_toml(new_config);
  ASSERT_TRUE(save_config(old_config).has_value());
  // Kills fall within about three saves' time (a save's flushes take longer on a busy disk).
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(save_config(old_config).has_value());
  const auto save_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

  std::mt19937 random(12345);
  std::uniform_int_distribution<long> delay_us(0, 3 * std::max<long>(save_us.count(), 300));
  int saw_new = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)!::write(ready[1], "r", 1);
      for (bool flip = true;; flip = !flip) (void)save_config(flip ? new_config : old_config);
    }
    // The kill falls at a random moment of the child's saving, not of its start.
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    const std::string text = f.read();
    ASSERT_TRUE(text == old_text || text == new_text) << "torn file of " << text.size() << " bytes";
    saw_new += text == new_text;
    EXPECT_EQ(load_config(), text == new_text ? new_config : old_config);
  }
  EXPECT_GT(saw_new, 0) << "the kills never fell after a finished save";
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
}

}  // namespace
