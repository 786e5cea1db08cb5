// Without a display the program keeps its windows as state: no GTK or WebKit library is mapped into
// it, the log says once why, and the test-control channel works as ever. KESTAVION_WINDOWS chooses
// explicitly; a display that cannot be opened leaves the windows as state too.
#include <gtest/gtest.h>

#include <fstream>

#include "program_process.hpp"

using namespace app_e2e;

namespace {

const std::string kNeedSession = "the windows need a graphical session";

// Libraries of the window module, by the start of their file names.
bool maps_window_libraries(pid_t pid, std::string* which) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    for (const char* lib : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libayatana",
                            "kestavion-shell-gtk"}) {
      if (line.find(lib) != std::string::npos) {
        *which = line;
        return true;
      }
    }
  }
  return false;
}

// A plain start without a display or test control: the setup step shows the main window and
// primes the overlay, and still nothing of GTK is loaded.
TEST(WindowsMode, NoDisplayLoadsNoWindowLibraries) {
  kestavion_testing::TempDir dir("kv-nodisplay");
  ProgramProcess program({.env = {{"KESTAVION_DATA_DIR", (dir.path() / "Kestavion").string()}}}, dir.path(), "program");
  ASSERT_TRUE(eventually([&] { return program.out().find("Overlay-Fenster paint-primed") != std::string::npos; }, 60s))
      << program.out() << program.err();
  EXPECT_TRUE(eventually([&] { return program.out().find("auto-pull task started") != std::string::npos; }));
  std::string which;
  EXPECT_FALSE(maps_window_libraries(program.pid(), &which)) << which;
  EXPECT_EQ(occurrences(program.out(), kNeedSession), 1) << program.out();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
}

// Asked for native windows without a display: said once, and the tests' channel carries on.
TEST(WindowsMode, NativeWithoutADisplayStaysState) {
  kestavion_testing::TempDir dir("kv-nodisplay");
  const auto control = dir.path() / "ctl.sock";
  ProgramProcess program({.env = {{"KESTAVION_DATA_DIR", (dir.path() / "Kestavion").string()},
                                  {"KESTAVION_TEST_CONTROL", control.string()},
                                  {"KESTAVION_WINDOWS", "native"}}},
                         dir.path(), "program");
  ASSERT_TRUE(wait_ready(program, control)) << program.out() << program.err();
  ControlClient ctl(control);
  EXPECT_EQ(ctl.value(Json{{"op", "state"}})["windows"][0]["visible"], true);
  const auto eval = ctl.request(Json{{"op", "page_eval"}, {"label", "main"}, {"script", "return 1;"}});
  EXPECT_EQ(eval.value("error", ""), "the windows are not shown on a desktop") << eval;
  std::string which;
  EXPECT_FALSE(maps_window_libraries(program.pid(), &which)) << which;
  EXPECT_EQ(occurrences(program.out(), kNeedSession), 1) << program.out();
  ctl.request(Json{{"op", "exit"}, {"code", 0}});
  EXPECT_EQ(program.wait_exit(), 0);
}

// A display that cannot be opened: a warning, and the windows stay state.
TEST(WindowsMode, UnreachableDisplayLeavesTheWindowsAsState) {
  kestavion_testing::TempDir dir("kv-baddisplay");
  const auto control = dir.path() / "ctl.sock";
  ProgramProcess program({.env = {{"KESTAVION_DATA_DIR", (dir.path() / "Kestavion").string()},
                                  {"KESTAVION_TEST_CONTROL", control.string()},
                                  {"KESTAVION_WINDOWS", "native"},
                                  {"DISPLAY", (dir.path() / "no-such-display").string()}}},
                         dir.path(), "program");
  ASSERT_TRUE(wait_ready(program, control)) << program.out() << program.err();
  EXPECT_TRUE(eventually([&] {
    return program.out().find("the windows cannot be shown; they are kept as state error=the display cannot be opened") !=
           std::string::npos;
  })) << program.out();
  ControlClient ctl(control);
  EXPECT_EQ(ctl.value(Json{{"op", "state"}})["windows"][0]["visible"], true);
  const auto eval = ctl.request(Json{{"op", "page_eval"}, {"label", "main"}, {"script", "return 1;"}});
  EXPECT_EQ(eval.value("error", ""), "the windows are not shown on a desktop") << eval;
  ctl.request(Json{{"op", "exit"}, {"code", 0}});
  EXPECT_EQ(program.wait_exit(), 0);
}

TEST(WindowsMode, UnknownSettingIsAStartError) {
  kestavion_testing::TempDir dir("kv-badmode");
  ProgramProcess program({.env = {{"KESTAVION_DATA_DIR", (dir.path() / "Kestavion").string()},
                                  {"KESTAVION_WINDOWS", "chromium"}}},
                         dir.path(), "program");
  EXPECT_EQ(program.wait_exit(), 1);
  EXPECT_NE(program.err().find("KESTAVION_WINDOWS must be 'native' or 'none', not 'chromium'"), std::string::npos)
      << program.err();
}

}  // namespace
