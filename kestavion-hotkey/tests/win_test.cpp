// The push-to-talk hotkey thread driven through the virtual desktop.
#include "kestavion_hotkey/win.hpp"

#include <gtest/gtest.h>

#include "hotkey_test_support.hpp"
#include "kestavion_platform/hotkey_pause.hpp"

using namespace hotkey_test;
using kestavion_hotkey::HotkeyConfig;
using kestavion_hotkey::HotkeyError;
using kestavion_hotkey::PushToTalkHotkeyController;

namespace {

const HotkeyConfig kCtrlAltF8{{"Ctrl", "Alt"}, "F8"};
const HotkeyConfig kCtrlWin{{"Ctrl", "Win"}, ""};
const std::string kTaken =
    "failed to register hotkey: RegisterHotKey: Die Zugriffstaste ist bereits registriert. (0x80070581)";

class PushToTalkTest : public HotkeyThreadTest {
 protected:
  kestavion_base::Receiver<HotkeyEvent> start(const HotkeyConfig& binding) {
    auto started = PushToTalkHotkeyController::start(binding);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().display());
    controller.emplace(std::move(*started));
    return std::move(*controller->take_event_receiver());
  }
  std::optional<PushToTalkHotkeyController> controller;
};

}  // namespace

TEST_F(PushToTalkTest, StandardChordHeldWithRepeatsGivesOnePressedAndOneReleased) {
  auto events = start(kCtrlAltF8);
  auto reg = vd::find_hotkey(1);
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->modifiers, MOD_CONTROL | MOD_ALT);  // without MOD_NOREPEAT: Windows repeats
  EXPECT_EQ(reg->vk, VK_F8);
  const DWORD tid = reg->thread_id;
  EXPECT_TRUE(logged(klog::Level::Info, "hotkey registered (push-to-talk)"));
  auto lines = cap.records();
  auto active = std::find_if(lines.begin(), lines.end(), [](auto& r) { return r.message == "standard hotkey binding active"; });
  ASSERT_NE(active, lines.end());
  EXPECT_EQ(active->target, "kestavion_hotkey::win");
  EXPECT_EQ(active->field("mods"), "[\"Ctrl\", \"Alt\"]");
  EXPECT_EQ(active->field("key"), "F8");
  EXPECT_EQ(active->field("vk"), "119");

  vd::press_chord({VK_CONTROL, VK_MENU, VK_F8});
  EXPECT_EQ(next_event(events), HotkeyEvent::Pressed);
  for (int i = 0; i < 5; ++i) vd::key_down(VK_F8);  // auto-repeat while held

  // Letting go of a modifier first does not end the hold; only the main key does.
  vd::key_up(VK_CONTROL);
  vd::key_up(VK_MENU);
  const auto polls = vd::call_count("GetAsyncKeyState");
  ASSERT_TRUE(vd::wait_until([&] { return vd::call_count("GetAsyncKeyState") >= polls + 2; }));
  EXPECT_EQ(events.try_recv(), std::nullopt);

  vd::key_up(VK_F8);
  EXPECT_EQ(next_event(events), HotkeyEvent::Released);
  expect_quiet(events, tid);  // the repeats were discarded
  EXPECT_TRUE(logged(klog::Level::Debug, "hotkey released"));
}

// While a Standard chord is held the thread waits for keyboard input instead of polling the main
// key every 20 ms: its release is noticed from the key-up itself. Raw input is taken only for the
// hold; without it the main key is polled as before.
TEST_F(PushToTalkTest, StandardChordReleaseIsNoticedFromKeyboardInput) {
  const auto raw_input_target = [] {
    RAWINPUTDEVICE device{};
    UINT count = 1;
    return GetRegisteredRawInputDevices(&device, &count, sizeof device) == 1 ? device.hwndTarget : nullptr;
  };
  auto events = start(kCtrlAltF8);
  const DWORD tid = vd::find_hotkey(1)->thread_id;
  EXPECT_EQ(raw_input_target(), nullptr);
  vd::press_chord({VK_CONTROL, VK_MENU, VK_F8});
  EXPECT_EQ(next_event(events), HotkeyEvent::Pressed);
  ASSERT_TRUE(vd::wait_until([&] { return raw_input_target() != nullptr; }));
  EXPECT_EQ(GetWindowThreadProcessId(raw_input_target(), nullptr), tid);

  // Held still: at most the one look right after taking raw input, where polling would have made ten.
  const auto polls = vd::call_count("GetAsyncKeyState");
  EXPECT_EQ(events.recv_for(200ms), std::nullopt);
  EXPECT_LE(vd::call_count("GetAsyncKeyState"), polls + 1);

  vd::key_up(VK_F8);
  EXPECT_EQ(next_event(events), HotkeyEvent::Released);
  EXPECT_TRUE(vd::wait_until([&] { return raw_input_target() == nullptr; }));
  vd::release_chord({VK_CONTROL, VK_MENU});
  expect_quiet(events, tid);

  vd::fail("RegisterRawInputDevices", ERROR_ACCESS_DENIED, -1);
  vd::press_chord({VK_CONTROL, VK_MENU, VK_F8});
  EXPECT_EQ(next_event(events), HotkeyEvent::Pressed);
  const auto before = vd::call_count("GetAsyncKeyState");
  EXPECT_TRUE(vd::wait_until([&] { return vd::call_count("GetAsyncKeyState") >= before + 3; }));  // polled
  vd::key_up(VK_F8);
  EXPECT_EQ(next_event(events), HotkeyEvent::Released);
  vd::clear_failures();
}

TEST_F(PushToTalkTest, ModifierOnlyChordIsPolled) {
  auto events = start(kCtrlWin);
  EXPECT_FALSE(vd::find_hotkey(1).has_value());
  EXPECT_TRUE(cap.contains(klog::Level::Info, "modifier-only hotkey binding active"));
  const DWORD tid = thread_named("kv-hk-ptt");

  vd::press_chord({VK_CONTROL, VK_RWIN});
  EXPECT_EQ(next_event(events), HotkeyEvent::Pressed);
  vd::key_down('K');  // other keys held as well: still held
  expect_quiet(events, tid);
  vd::key_up(VK_RWIN);
  EXPECT_EQ(next_event(events), HotkeyEvent::Released);
  expect_quiet(events, tid);

  vd::key_down(VK_LWIN);  // Ctrl is still down
  EXPECT_EQ(next_event(events), HotkeyEvent::Pressed);
  vd::key_up(VK_CONTROL);
  EXPECT_EQ(next_event(events), HotkeyEvent::Released);
  EXPECT_TRUE(logged(klog::Level::Info, "modifier-only hotkey released"));
  auto lines = cap.records();
  auto pressed = std::find_if(lines.begin(), lines.end(), [](auto& r) { return r.message == "modifier-only hotkey pressed"; });
  ASSERT_NE(pressed, lines.end());
  EXPECT_EQ(pressed->field("mods"), "[\"Ctrl\", \"Win\"]");
}

// While the hotkeys are paused (the hotkey editor records a chord) the modifier-only chord is not
// reported; one still held when the pause ends counts only after it was let go.
TEST_F(PushToTalkTest, PausedModifierOnlyChordIsNotReported) {
  auto events = start(kCtrlWin);
  const DWORD tid = thread_named("kv-hk-ptt");
  kestavion_platform::hotkey_pause::set(true);
  vd::press_chord({VK_CONTROL, VK_LWIN});
  expect_quiet(events, tid);
  vd::release_chord({VK_CONTROL, VK_LWIN});
  vd::press_chord({VK_CONTROL, VK_LWIN});
  kestavion_platform::hotkey_pause::set(false);
  vd::tap('K');  // keyboard input while the chord is still held
  expect_quiet(events, tid);
  vd::release_chord({VK_CONTROL, VK_LWIN});
  expect_quiet(events, tid);

  vd::press_chord({VK_CONTROL, VK_LWIN});
  EXPECT_EQ(next_event(events), HotkeyEvent::Pressed);
  // A pause that begins during a dictation ends it.
  kestavion_platform::hotkey_pause::set(true);
  vd::tap('K');
  EXPECT_EQ(next_event(events), HotkeyEvent::Released);
  kestavion_platform::hotkey_pause::set(false);
}

// While a modifier-only chord is held the thread looks at the keys only when keyboard input
// arrives: holding it still costs at most the pass that was under way (two looks, Ctrl and Win),
// where polling would have made forty looks in 200 ms. Another key going down and up wakes it,
// and the chord still reads as held.
TEST_F(PushToTalkTest, HeldModifierOnlyChordWaitsForKeyboardInput) {
  auto events = start(kCtrlWin);
  const DWORD tid = thread_named("kv-hk-ptt");
  vd::press_chord({VK_CONTROL, VK_LWIN});
  EXPECT_EQ(next_event(events), HotkeyEvent::Pressed);
  ASSERT_TRUE(vd::sync_thread(tid, kWait));

  const auto polls = vd::call_count("GetAsyncKeyState");
  EXPECT_EQ(events.recv_for(200ms), std::nullopt);
  EXPECT_LE(vd::call_count("GetAsyncKeyState"), polls + 2);

  vd::tap('K');
  EXPECT_TRUE(vd::wait_until([&] { return vd::call_count("GetAsyncKeyState") > polls; }));
  expect_quiet(events, tid);
  vd::key_up(VK_LWIN);
  EXPECT_EQ(next_event(events), HotkeyEvent::Released);
}

TEST_F(PushToTalkTest, ModifierOnlyWithUnknownNameNeverFires) {
  auto events = start({{"Ctrl", "Foo"}, ""});
  const DWORD tid = thread_named("kv-hk-ptt");
  vd::press_chord({VK_CONTROL, VK_LWIN, VK_SHIFT, VK_MENU});
  expect_quiet(events, tid);
}

TEST_F(PushToTalkTest, ChordHeldByAnotherProgramFailsTheStartAndLeavesNoThread) {
  vd::register_foreign_hotkey(MOD_CONTROL | MOD_ALT, VK_F8);
  auto started = PushToTalkHotkeyController::start(kCtrlAltF8);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), HotkeyError::Kind::Registration);
  EXPECT_EQ(started.error().display(), kTaken);
  EXPECT_TRUE(logged(klog::Level::Error, "hotkey message loop exited with error: " + kTaken));
  EXPECT_TRUE(vd::wait_until([] { return !os_thread_exists("kv-hk-ptt") && !os_thread_exists("kv-hk-ptt-fwd"); }));
}

TEST_F(PushToTalkTest, InvalidBindingsStartNothing) {
  const auto registrations_before = vd::call_count("RegisterHotKey");
  const std::vector<std::pair<HotkeyConfig, std::string>> cases = {
      {{{"Ctrl"}, "Foo"}, "unknown key: 'Foo'"},
      {{{}, "A"}, "at least one modifier required"},
      {{{"Strg"}, "A"}, "at least one modifier required"},
      {{{"Win"}, ""}, "modifier-only hotkeys require at least two modifiers"},
      {{{"Ctrl", "Ctrl", "Ctrl"}, "Ö"}, "unknown key: 'Ö'"},
  };
  for (const auto& [binding, text] : cases) {
    auto started = PushToTalkHotkeyController::start(binding);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), HotkeyError::invalid_spec(text));
  }
  EXPECT_EQ(vd::call_count("RegisterHotKey"), registrations_before);
  EXPECT_FALSE(os_thread_exists("kv-hk-ptt"));
  EXPECT_FALSE(os_thread_exists("kv-hk-ptt-fwd"));
}

TEST_F(PushToTalkTest, RebindWhileRunning) {
  auto events = start(kCtrlAltF8);
  vd::register_foreign_hotkey(MOD_CONTROL | MOD_ALT, VK_F9);

  // Taken: the error is returned and Ctrl + Alt + F8 is registered again.
  auto refused = controller->rebind({{"Ctrl", "Alt"}, "F9"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), kTaken);
  EXPECT_TRUE(logged(klog::Level::Error, "re-registration failed: " + kTaken));
  EXPECT_EQ(vd::find_hotkey(1)->vk, VK_F8);
  vd::press_chord({VK_CONTROL, VK_MENU, VK_F8});
  EXPECT_EQ(next_event(events), HotkeyEvent::Pressed);
  vd::release_chord({VK_CONTROL, VK_MENU, VK_F8});
  EXPECT_EQ(next_event(events), HotkeyEvent::Released);

  // Unparsable: refused before anything is sent.
  EXPECT_EQ(controller->rebind({{"Ctrl"}, "f5"}).error(), HotkeyError::invalid_spec("unknown key: 'f5'"));
  EXPECT_EQ(vd::find_hotkey(1)->vk, VK_F8);

  // A free chord: the old one no longer fires, the new one does.
  ASSERT_TRUE(controller->rebind({{"Ctrl", "Shift"}, "Space"}).has_value());
  EXPECT_TRUE(logged(klog::Level::Info, "hotkey re-registered"));
  auto reg = vd::find_hotkey(1);
  EXPECT_EQ(reg->modifiers, MOD_CONTROL | MOD_SHIFT);
  EXPECT_EQ(reg->vk, VK_SPACE);
  vd::press_chord({VK_CONTROL, VK_MENU, VK_F8});
  vd::release_chord({VK_CONTROL, VK_MENU, VK_F8});
  expect_quiet(events, reg->thread_id);
  vd::press_chord({VK_CONTROL, VK_SHIFT, VK_SPACE});
  EXPECT_EQ(next_event(events), HotkeyEvent::Pressed);
  vd::release_chord({VK_CONTROL, VK_SHIFT, VK_SPACE});
  EXPECT_EQ(next_event(events), HotkeyEvent::Released);
}

TEST_F(PushToTalkTest, RebindBetweenStandardAndModifierOnly) {
  auto events = start(kCtrlAltF8);
  const DWORD tid = vd::find_hotkey(1)->thread_id;
  ASSERT_TRUE(controller->rebind(kCtrlWin).has_value());
  EXPECT_FALSE(vd::find_hotkey(1).has_value());
  vd::press_chord({VK_CONTROL, VK_LWIN});
  EXPECT_EQ(next_event(events), HotkeyEvent::Pressed);

  // A successful rebind while the chord is held sends no Released.
  ASSERT_TRUE(controller->rebind(kCtrlAltF8).has_value());
  vd::release_chord({VK_CONTROL, VK_LWIN});
  expect_quiet(events, tid);
  EXPECT_EQ(vd::find_hotkey(1)->vk, VK_F8);
}

// While a modifier-only chord is bound the thread takes raw keyboard input (so it can wait for keys
// instead of polling); a Standard binding needs none. Without raw input it polls.
TEST_F(PushToTalkTest, ModifierOnlyBindingWatchesTheKeyboardAndPollsWithoutIt) {
  auto raw_keyboard_target = [] {
    RAWINPUTDEVICE device{};
    UINT count = 1;
    return GetRegisteredRawInputDevices(&device, &count, sizeof device) == 1 ? device.hwndTarget : nullptr;
  };
  auto events = start(kCtrlWin);
  const DWORD tid = thread_named("kv-hk-ptt");
  HWND target = raw_keyboard_target();
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(GetWindowThreadProcessId(target, nullptr), tid);

  ASSERT_TRUE(controller->rebind(kCtrlAltF8).has_value());
  EXPECT_EQ(raw_keyboard_target(), nullptr);

  vd::fail("RegisterRawInputDevices", ERROR_ACCESS_DENIED, -1);
  ASSERT_TRUE(controller->rebind(kCtrlWin).has_value());
  EXPECT_TRUE(logged(klog::Level::Warn, "keyboard input notifications unavailable, polling the modifier keys every pass"));
  const auto polls = vd::call_count("GetAsyncKeyState");  // a pass every 10 ms, not once a second
  EXPECT_TRUE(vd::wait_until([&] { return vd::call_count("GetAsyncKeyState") >= polls + 5; }, 1s));
  vd::press_chord({VK_CONTROL, VK_LWIN});
  EXPECT_EQ(next_event(events), HotkeyEvent::Pressed);
  vd::release_chord({VK_CONTROL, VK_LWIN});
  EXPECT_EQ(next_event(events), HotkeyEvent::Released);
  vd::clear_failures();
}

TEST_F(PushToTalkTest, FailedRestoreLeavesNothingRegisteredUntilALaterRebind) {
  auto events = start(kCtrlAltF8);
  vd::fail("RegisterHotKey", ERROR_ACCESS_DENIED, 2);  // the new binding and the restore
  auto refused = controller->rebind({{"Ctrl", "Alt"}, "F9"});
  const std::string denied = "failed to register hotkey: RegisterHotKey: Zugriff verweigert (0x80070005)";
  EXPECT_EQ(refused.error().display(), denied);
  EXPECT_TRUE(logged(klog::Level::Error, "failed to restore previous hotkey after error: " + denied));
  EXPECT_TRUE(logged(klog::Level::Error, "re-registration failed: " + denied));
  EXPECT_FALSE(vd::find_hotkey(1).has_value());
  ASSERT_TRUE(controller->rebind({{"Ctrl", "Alt"}, "F10"}).has_value());
  EXPECT_EQ(vd::find_hotkey(1)->vk, VK_F10);
}

TEST_F(PushToTalkTest, ThreadEndsOnQuit) {
  auto events = start(kCtrlAltF8);
  EXPECT_EQ(controller->take_event_receiver(), std::nullopt);  // taken once only
  const DWORD tid = vd::find_hotkey(1)->thread_id;
  ASSERT_TRUE(PostThreadMessageW(tid, WM_QUIT, 0, 0));
  EXPECT_TRUE(vd::wait_until([] { return !os_thread_exists("kv-hk-ptt") && !os_thread_exists("kv-hk-ptt-fwd"); }));
  EXPECT_FALSE(vd::find_hotkey(1).has_value());
  EXPECT_TRUE(cap.contains(klog::Level::Debug, "WM_QUIT received, exiting hotkey loop"));
  EXPECT_EQ(events.recv_for(kWait), std::nullopt);
  EXPECT_TRUE(events.is_finished());
  EXPECT_EQ(controller->rebind(kCtrlWin).error(), HotkeyError::thread("Win32 hotkey thread has exited"));
}

TEST_F(PushToTalkTest, DroppedControllerKeepsTheBinding) {
  auto started = PushToTalkHotkeyController::start(kCtrlAltF8);
  ASSERT_TRUE(started.has_value());
  started = std::unexpected(HotkeyError::thread("dropped"));  // destroys the controller
  const DWORD tid = vd::find_hotkey(1)->thread_id;
  vd::press_chord({VK_CONTROL, VK_MENU, VK_F8});
  vd::release_chord({VK_CONTROL, VK_MENU, VK_F8});
  ASSERT_TRUE(vd::sync_thread(tid));
  EXPECT_TRUE(vd::find_hotkey(1).has_value());
  EXPECT_TRUE(vd::wait_until([] { return !os_thread_exists("kv-hk-ptt-fwd"); }));  // its receiver is gone
}
