// One instance per data folder, with real processes: a second start hands over its arguments and
// working folder and exits with 0; the running one sees them and brings its main window back.
#include <gtest/gtest.h>

#include "host_process.hpp"
#include "shell_test_support.hpp"

using namespace shell_test;

TEST(SingleInstance, SecondStartHandsOverAndExitsWithZero) {
  kestavion_testing::TempDir dir("kv-si");
  const auto data = dir.path() / "data";
  const auto control = dir.path() / "ctl.sock";
  const auto work = dir.path() / "arbeit ordner";
  std::filesystem::create_directories(work);

  HostProcess first({.data_dir = data, .control = control}, dir.path() / "first.out");
  ASSERT_TRUE(first.wait_url());
  ControlClient ctl(control);
  ctl.value(Json{{"op", "close_request"}, {"label", "main"}});  // hides it
  ASSERT_EQ(ctl.value(Json{{"op", "state"}})["windows"][0]["visible"], false);
  ctl.value(Json{{"op", "requests"}, {"clear", true}});

  HostProcess second({.data_dir = data, .args = {"--von-test", "zwei"}, .cwd = work}, dir.path() / "second.out");
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(kestavion_testing::read_file(dir.path() / "second.out"), "");  // it never served

  Json hand_over;
  for (int i = 0; i < 200 && hand_over.is_null(); ++i) {
    for (const auto& e : ctl.value(Json{{"op", "requests"}})) {
      if (e["request"] == "second_start") hand_over = e["args"];
    }
    if (hand_over.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(hand_over, (Json{{"args", {KV_SHELL_HOST, "--von-test", "zwei"}}, {"cwd", work.string()}}));
  // The host's second-instance rule shows the main window again.
  const auto windows = ctl.value(Json{{"op", "state"}})["windows"];
  EXPECT_EQ(windows[0]["label"], "main");
  EXPECT_EQ(windows[0]["visible"], true);

  // Another data folder is another instance.
  HostProcess other({.data_dir = dir.path() / "other"}, dir.path() / "other.out");
  EXPECT_TRUE(other.wait_url());
  other.signal(SIGTERM);
  EXPECT_EQ(other.wait_exit(), 0);

  first.signal(SIGINT);
  EXPECT_EQ(first.wait_exit(), 0);

  // Once the first has gone, a new start is the first again.
  HostProcess again({.data_dir = data}, dir.path() / "again.out");
  EXPECT_TRUE(again.wait_url());
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0);
}
