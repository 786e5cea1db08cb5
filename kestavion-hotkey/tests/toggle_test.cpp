// The toggle and paste-last hotkey threads (the same cases for both twins).
#include "kestavion_hotkey/toggle.hpp"

#include <gtest/gtest.h>

#include "hotkey_test_support.hpp"
#include "kestavion_hotkey/paste_last.hpp"
#include "kestavion_hotkey/win.hpp"

using namespace hotkey_test;
using kestavion_hotkey::HotkeyConfig;
using kestavion_hotkey::HotkeyError;

namespace {

// What differs between the two hotkeys, passed to each typed test as TypeParam. A test that needs
// another difference takes it from here, so both twins must declare the same members.
struct ToggleTwin {
  using Controller = kestavion_hotkey::ToggleHotkeyController;
  static constexpr int id = 0x5502;
  static constexpr HotkeyEvent event = HotkeyEvent::Toggle;
  static constexpr const char* word = "toggle";
  // Must keep the "kv-hk-" prefix, by which quit_hotkey_threads finds the threads to end. Linux
  // cuts thread names to 15 characters, so a longer name would not match in os_thread_exists.
  static constexpr const char* thread = "kv-hk-toggle";
  static constexpr const char* keyless = "Toggle-Hotkey braucht eine Haupttaste (nicht nur Modifier)";
  // Registers without a controller, so the error comes back to the caller and not through the log.
  static auto register_direct(const HotkeyConfig& b) { return kestavion_hotkey::register_toggle_hotkey(b); }
};

struct PasteLastTwin {
  using Controller = kestavion_hotkey::PasteLastHotkeyController;
  static constexpr int id = 0x5503;
  static constexpr HotkeyEvent event = HotkeyEvent::PasteLast;
  static constexpr const char* word = "paste-last";
  static constexpr const char* thread = "kv-hk-paste";
  static constexpr const char* keyless = "Paste-Last-Hotkey braucht eine Haupttaste (nicht nur Modifier)";
  static auto register_direct(const HotkeyConfig& b) { return kestavion_hotkey::register_paste_last_hotkey(b); }
};

// T is virtual key 84 (0x54), the value the tests look up after registration.
const HotkeyConfig kCtrlAltT{{"Ctrl", "Alt"}, "T"};

// The base class depends on Twin, so the tests reach its members through this->.
template <class Twin>
class PressHotkeyTest : public HotkeyThreadTest {
 protected:
  using Controller = typename Twin::Controller;

  // Takes the receiver at once and keeps it in the fixture; a later call replaces the one from the
  // round before. The receiver can be taken only once per controller, so tests read from events.
  Controller spawn(std::optional<HotkeyConfig> initial) {
    auto controller = Controller::spawn(std::move(initial));
    events = std::move(*controller.take_event_receiver());
    return controller;
  }
  // Turns "{w} hotkey registered" into "toggle hotkey registered". The loop ends because neither
  // twin's word contains "{w}".
  std::string msg(const std::string& pattern) {  // "{w}" stands for the twin's word
    std::string out = pattern;
    for (auto at = out.find("{w}"); at != std::string::npos; at = out.find("{w}")) out.replace(at, 3, Twin::word);
    return out;
  }
  DWORD tid() { return thread_named(Twin::thread); }
  void press_ctrl_alt_t() {
    vd::press_chord({VK_CONTROL, VK_MENU, 'T'});
    vd::release_chord({VK_CONTROL, VK_MENU, 'T'});
  }

  kestavion_base::Receiver<HotkeyEvent> events;
};

using Twins = ::testing::Types<ToggleTwin, PasteLastTwin>;
TYPED_TEST_SUITE(PressHotkeyTest, Twins);

}  // namespace

TYPED_TEST(PressHotkeyTest, WithoutBindingOrKeyNothingIsRegistered) {
  // First no binding at all, then one with modifiers only; both leave the thread running with
  // nothing registered.
  for (auto initial : {std::optional<HotkeyConfig>{}, std::optional<HotkeyConfig>{HotkeyConfig{{"Ctrl", "Shift"}, ""}}}) {
    // Drops the records of the previous round, since the check below expects no log line at all.
    this->cap.clear();
    auto controller = this->spawn(initial);
    // Waits for the thread to exist, so the checks below do not pass merely because it has not
    // started.
    const DWORD tid = this->tid();
    EXPECT_TRUE(vd::hotkeys().empty());
    vd::press_chord({VK_CONTROL, VK_SHIFT});
    vd::release_chord({VK_CONTROL, VK_SHIFT});
    this->expect_quiet(this->events, tid);
    EXPECT_TRUE(this->cap.records().empty());
    // Ends this round's thread before the next spawn, as tid() looks it up by name and could
    // otherwise find the old one.
    quit_hotkey_threads();
  }
}

TYPED_TEST(PressHotkeyTest, OneEventPerPressNoRepeatNoRelease) {
  auto controller = this->spawn(kCtrlAltT);
  // Registration happens on the hotkey thread after spawn has returned, so the test must wait
  // before it reads the entry.
  ASSERT_TRUE(vd::wait_until([] { return vd::find_hotkey(TypeParam::id).has_value(); }));
  auto reg = vd::find_hotkey(TypeParam::id);
  // MOD_NOREPEAT 0x4000 plus Ctrl 2 plus Alt 1.
  EXPECT_EQ(reg->modifiers, 0x4003u);
  EXPECT_EQ(reg->vk, 84u);
  EXPECT_TRUE(this->logged(klog::Level::Info, this->msg("{w} hotkey registered")));
  auto lines = this->cap.records();
  EXPECT_EQ(lines.front().target, std::string("kestavion_hotkey::") + (TypeParam::id == 0x5502 ? "toggle" : "paste_last"));
  EXPECT_EQ(lines.front().field("key"), "T");
  EXPECT_EQ(lines.front().field("mods"), "[\"Ctrl\", \"Alt\"]");

  vd::press_chord({VK_CONTROL, VK_MENU, 'T'});
  // Repeated key-downs without a key-up imitate auto-repeat. One event is read, and the quiet
  // check after the release shows that neither a repeat nor the release queued another.
  for (int i = 0; i < 5; ++i) vd::key_down('T');
  EXPECT_EQ(this->next_event(this->events), TypeParam::event);
  vd::release_chord({VK_CONTROL, VK_MENU, 'T'});
  this->expect_quiet(this->events, reg->thread_id);
  // A fresh press after the release must fire again.
  this->press_ctrl_alt_t();
  EXPECT_EQ(this->next_event(this->events), TypeParam::event);
}

TYPED_TEST(PressHotkeyTest, NewBindings) {
  auto controller = this->spawn(kCtrlAltT);
  ASSERT_TRUE(vd::wait_until([] { return vd::find_hotkey(TypeParam::id).has_value(); }));

  // Unparsable: the error, nothing sent, the old binding stays.
  auto refused = controller.set_binding(HotkeyConfig{{"Ctrl"}, "Foo"});
  EXPECT_EQ(refused.error(), HotkeyError::invalid_spec("unknown key: 'Foo'"));
  // Lets the thread finish a pass, so a binding sent by mistake would already show in the next
  // check.
  ASSERT_TRUE(vd::sync_thread(this->tid()));
  EXPECT_EQ(vd::find_hotkey(TypeParam::id)->vk, 84u);

  // A free chord.
  ASSERT_TRUE(controller.set_binding(HotkeyConfig{{"Win", "Shift"}, "F9"}).has_value());
  // Waiting for the log line also ensures the thread has handled the new binding before the table
  // is read.
  EXPECT_TRUE(this->logged(klog::Level::Info, this->msg("{w} hotkey re-registered")));
  EXPECT_EQ(vd::find_hotkey(TypeParam::id)->modifiers, MOD_WIN | MOD_SHIFT | MOD_NOREPEAT);

  // Taken by another program: success for the caller, the old binding is gone, an error line.
  vd::register_foreign_hotkey(MOD_CONTROL | MOD_ALT, 'X');
  // The caller learns only that the binding was parsed and handed over; a failed registration
  // shows in the log alone.
  ASSERT_TRUE(controller.set_binding(HotkeyConfig{{"Ctrl", "Alt"}, "X"}).has_value());
  EXPECT_TRUE(this->logged(klog::Level::Error,
                           this->msg("{w} hotkey registration failed: failed to register hotkey: {w} RegisterHotKey "
                                     "failed: Die Zugriffstaste ist bereits registriert. (0x80070581)")));
  EXPECT_FALSE(vd::find_hotkey(TypeParam::id).has_value());

  // Back to a chord, then cleared.
  ASSERT_TRUE(controller.set_binding(kCtrlAltT).has_value());
  // The chord must really be registered first, or the clearing below would prove nothing.
  ASSERT_TRUE(vd::wait_until([] { return vd::find_hotkey(TypeParam::id).has_value(); }));
  ASSERT_TRUE(controller.set_binding(std::nullopt).has_value());
  EXPECT_TRUE(this->logged(klog::Level::Info, this->msg("{w} hotkey cleared")));
  EXPECT_FALSE(vd::find_hotkey(TypeParam::id).has_value());
  this->press_ctrl_alt_t();
  this->expect_quiet(this->events, this->tid());
}

TYPED_TEST(PressHotkeyTest, ChordOfThePushToTalkHotkeyIsRefused) {
  // Push-to-talk registers the same chord under another id and without MOD_NOREPEAT. It still
  // collides: neither a different id nor that flag makes a chord distinct.
  auto ptt = kestavion_hotkey::PushToTalkHotkeyController::start(kCtrlAltT);
  ASSERT_TRUE(ptt.has_value());
  auto controller = this->spawn(kCtrlAltT);
  // The "initial" prefix tells a failure at spawn from one after set_binding.
  EXPECT_TRUE(this->logged(klog::Level::Error,
                           this->msg("initial {w} hotkey registration failed: failed to register hotkey: {w} "
                                     "RegisterHotKey failed: Die Zugriffstaste ist bereits registriert. (0x80070581)")));
  EXPECT_FALSE(vd::find_hotkey(TypeParam::id).has_value());
}

TYPED_TEST(PressHotkeyTest, QuitEndsTheThread) {
  auto controller = this->spawn(kCtrlAltT);
  ASSERT_TRUE(vd::wait_until([] { return vd::find_hotkey(TypeParam::id).has_value(); }));
  // spawn() has already taken the receiver.
  EXPECT_EQ(controller.take_event_receiver(), std::nullopt);
  ASSERT_TRUE(PostThreadMessageW(this->tid(), WM_QUIT, 0, 0));
  // An empty result could also mean a timeout; is_finished() below tells the two apart.
  EXPECT_EQ(this->events.recv_for(kWait), std::nullopt);
  EXPECT_TRUE(this->events.is_finished());  // the thread closed its event channel
  EXPECT_FALSE(vd::find_hotkey(TypeParam::id).has_value());
  EXPECT_TRUE(this->cap.contains(klog::Level::Debug, this->msg("WM_QUIT received in {w} hotkey loop, exiting")));
  // The channel closes before the system thread is gone, so its end is awaited separately.
  EXPECT_TRUE(vd::wait_until([] { return !os_thread_exists(TypeParam::thread); }));
  // The binding itself is valid, so the error can come only from the ended thread.
  EXPECT_EQ(controller.set_binding(kCtrlAltT).error(),
            HotkeyError::thread(std::string(TypeParam::word) + " hotkey thread has exited"));
}

TYPED_TEST(PressHotkeyTest, DirectRegistrationNeedsAMainKey) {
  auto refused = TypeParam::register_direct(HotkeyConfig{{"Ctrl", "Alt"}, ""});
  EXPECT_EQ(refused.error(), HotkeyError::registration(TypeParam::keyless));
  // Parsing comes before the main-key check, so an unknown key is reported as InvalidSpec and not
  // as a registration error.
  EXPECT_EQ(TypeParam::register_direct(HotkeyConfig{{"Ctrl"}, "Foo"}).error().kind(), HotkeyError::Kind::InvalidSpec);
  EXPECT_TRUE(vd::hotkeys().empty());
}
