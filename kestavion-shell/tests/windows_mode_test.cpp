// Whether the shell shows its windows: KESTAVION_WINDOWS, the display and the test-control channel.
#include "../src/presenter.hpp"

#include <gtest/gtest.h>

using kestavion_shell::detail::windows_mode;
using kestavion_shell::detail::WindowsMode;

TEST(WindowsMode, SettingDisplayAndTestControl) {
  struct Row {
    std::optional<std::string> setting;
    bool display;
    bool test_control;
    WindowsMode mode;
  };
  const Row rows[] = {
      // Unset (or empty): native only on a display without test control.
      {std::nullopt, true, false, WindowsMode::Native},
      {std::nullopt, true, true, WindowsMode::None},
      {std::nullopt, false, false, WindowsMode::None},
      {"", true, false, WindowsMode::Native},
      {"", true, true, WindowsMode::None},
      // Explicit: as asked, whatever else holds (tests that want real windows set "native").
      {"native", true, true, WindowsMode::Native},
      {"native", false, false, WindowsMode::Native},
      {"none", true, false, WindowsMode::None},
  };
  for (const auto& r : rows) {
    auto mode = windows_mode(r.setting, r.display, r.test_control);
    ASSERT_TRUE(mode) << r.setting.value_or("(unset)");
    EXPECT_EQ(*mode, r.mode) << r.setting.value_or("(unset)") << " display=" << r.display << " control=" << r.test_control;
  }
  for (const char* bad : {"Native", "chromium", " native"}) {
    auto mode = windows_mode(std::string(bad), true, false);
    ASSERT_FALSE(mode) << bad;
    EXPECT_EQ(mode.error(), std::string("KESTAVION_WINDOWS must be 'native' or 'none', not '") + bad + "'");
  }
}
