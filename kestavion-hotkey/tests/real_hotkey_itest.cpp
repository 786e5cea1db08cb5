// The push-to-talk hotkey thread on the real desktop (a private Xvfb, keys pressed through XTest):
// a chord another X client holds fails the start as on Windows; a standard chord and the
// modifier-only Ctrl + Win each give one Pressed and one Released.
#include <gtest/gtest.h>

#include "kestavion_hotkey/paste_last.hpp"
#include "kestavion_hotkey/win.hpp"
#include "kestavion_platform/backend.hpp"
#include "kestavion_testing/real_desktop.hpp"
#include "kestavion_testing/temp_dir.hpp"

using kestavion_hotkey::HotkeyConfig;
using kestavion_hotkey::HotkeyEvent;
using kestavion_hotkey::PushToTalkHotkeyController;
using namespace kestavion_testing::real_desktop;
using namespace std::chrono_literals;

namespace {

const bool kOnPrivateDisplay = rerun_on_private_display();

void keys(const char* action, const char* chord) { ASSERT_EQ(run({"xdotool", action, chord}).exit_code, 0) << chord; }

TEST(RealHotkeyTest, PushToTalkFromTheKeyboard) {
  ASSERT_TRUE(kOnPrivateDisplay) << "no private X display (scripts/with-xvfb.sh)";
  auto used = kestavion_platform::backend::use_real_desktop();
  ASSERT_TRUE(used) << used.error();
  kestavion_testing::TempDir dir("kv-real-hotkey");

  auto holder = TestWindow::grab(dir.path(), "ctrl+alt+j");
  ASSERT_TRUE(holder);
  auto refused = PushToTalkHotkeyController::start({{"Ctrl", "Alt"}, "J"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "failed to register hotkey: RegisterHotKey: Die Zugriffstaste ist bereits registriert. (0x80070581)");

  auto controller = PushToTalkHotkeyController::start({{"Ctrl", "Alt"}, "K"});
  ASSERT_TRUE(controller) << controller.error().display();
  auto events = std::move(*controller->take_event_receiver());
  keys("keydown", "ctrl+alt+k");
  EXPECT_EQ(events.recv_for(10s), HotkeyEvent::Pressed);
  keys("keyup", "k");
  EXPECT_EQ(events.recv_for(10s), HotkeyEvent::Released);
  keys("keyup", "ctrl+alt");

  ASSERT_TRUE(controller->rebind({{"Ctrl", "Win"}, ""}));
  keys("keydown", "ctrl+super");
  EXPECT_EQ(events.recv_for(10s), HotkeyEvent::Pressed);
  EXPECT_EQ(events.recv_for(300ms), std::nullopt);
  keys("keyup", "super");
  EXPECT_EQ(events.recv_for(10s), HotkeyEvent::Released);
  keys("keyup", "ctrl");
  EXPECT_EQ(events.recv_for(300ms), std::nullopt);
}

// A press hotkey held down fires once, however long it is held: the server's key repeat is no new
// press (X repeats a held key as a release and a press; a grab may see only one of the two).
TEST(RealHotkeyTest, AHeldChordFiresOnce) {
  ASSERT_TRUE(kOnPrivateDisplay) << "no private X display (scripts/with-xvfb.sh)";
  auto used = kestavion_platform::backend::use_real_desktop();
  ASSERT_TRUE(used) << used.error();
  auto controller = kestavion_hotkey::PasteLastHotkeyController::spawn(HotkeyConfig{{"Ctrl", "Alt"}, "V"});
  auto events = std::move(*controller.take_event_receiver());
  std::this_thread::sleep_for(300ms);  // the thread registers its binding
  for (const auto held : {50ms, 200ms, 350ms, 1500ms}) {
    keys("keydown", "ctrl+alt+v");
    std::this_thread::sleep_for(held);
    keys("keyup", "ctrl+alt+v");
    EXPECT_EQ(events.recv_for(5s), HotkeyEvent::PasteLast) << held.count() << " ms";
    EXPECT_EQ(events.recv_for(500ms), std::nullopt) << held.count() << " ms";
  }
}

}  // namespace
