// A save of "config.toml" that is killed or runs out of disk leaves the old or the new file whole.
// Each case saves in a forked child so that the kill or the file-size limit hits only the child.
#include "config_fixture.hpp"
#include "kestavion_core/config.hpp"
#include "kestavion_core/config_toml.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  int saw_new = 0;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (bool flip = true;; flip = !flip) (void)save_config(flip ? new_config : old_config);
    }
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

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writes beyond 200 bytes fail with EFBIG instead of raising SIGXFSZ, as on a full disk.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{200, 200};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto saved = save_config(changed_config());
    const std::string report = saved ? std::string("saved") : saved.error();
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  EXPECT_EQ(report, "Konfiguration schreiben fehlgeschlagen: File too large");
  EXPECT_EQ(f.read(), before);
  EXPECT_EQ(load_config(), AppConfig{});
}

}  // namespace
