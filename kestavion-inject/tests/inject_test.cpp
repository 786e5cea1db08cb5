// Text injection against the virtual desktop: typing, pasting, focus restore and the clipboard write-back.
#include "kestavion_inject/inject.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"
#include "kestavion_platform/virtual_desktop.hpp"
#include "kestavion_platform/win32_error.hpp"

namespace {

using namespace kestavion_inject;
using namespace kestavion_platform::win32;
namespace vd = kestavion_platform::virtual_desktop;
namespace klog = kestavion_base::log;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kFocusWarning = "target focus restore failed, continuing with current foreground window";
constexpr auto kFallbackWarning = "sendinput typing failed, falling back to clipboard paste";

std::u16string u16(std::string_view s) { return *kestavion_base::utf::utf8_to_utf16(s); }

// What a window received as text (typed or pasted), without the plain key events.
std::vector<vd::ReceivedItem> text_items(HWND hwnd) {
  std::vector<vd::ReceivedItem> out;
  for (auto& item : vd::received(hwnd)) {
    if (item.kind != vd::ReceivedItem::Kind::Key) out.push_back(item);
  }
  return out;
}

class InjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vd::reset();
    const auto pid = vd::open_process({.image_path = u"C:\\Windows\\System32\\notepad.exe"});
    editor_ = vd::open_window({.pid = pid, .title = u"Unbenannt - Editor"});
  }
  void TearDown() override {
    // A write-back still pending would land on the next test's desktop.
    EXPECT_TRUE(wait_clipboard_restored(std::chrono::seconds(5)));
    vd::reset();
  }

  HWND open_other(std::u16string title = u"Andere Anwendung") {
    const auto pid = vd::open_process({.image_path = u"C:\\Apps\\other.exe"});
    return vd::open_window({.pid = pid, .title = std::move(title)});
  }

  std::vector<klog::Record> records_at(klog::Level level) const {
    std::vector<klog::Record> out;
    for (auto& r : cap_.records()) {
      if (r.level == level && r.target == "kestavion_inject") out.push_back(r);
    }
    return out;
  }

  HWND editor_ = nullptr;
  klog::ScopedCapture cap_;
};

TEST(InjectMethodTest, ParseAcceptsOnlyTheExactLowerCaseNames) {
  const std::vector<std::pair<std::string_view, InjectMethod::Value>> cases = {
      {"sendinput", InjectMethod::SendInput}, {"both", InjectMethod::Both},
      {"clipboard", InjectMethod::Clipboard}, {"", InjectMethod::Clipboard},
      {"SendInput", InjectMethod::Clipboard}, {"BOTH", InjectMethod::Clipboard},
      {" both", InjectMethod::Clipboard},     {"sendinput ", InjectMethod::Clipboard},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(InjectMethod::parse(text).value, expected);
  }
  EXPECT_EQ(InjectMethod(InjectMethod::Clipboard).name(), "Clipboard");
  EXPECT_EQ(InjectMethod(InjectMethod::SendInput).name(), "SendInput");
  EXPECT_EQ(InjectMethod(InjectMethod::Both).name(), "Both");
  EXPECT_EQ(static_cast<int>(InjectMethod::Both), 2);
}

TEST(InjectErrorTest, DisplayTexts) {
  EXPECT_EQ(KeyInjectionError::partial_send(8, 3).display(), "SendInput processed 3/8 inputs");
  EXPECT_EQ(KeyInjectionError::target_invalid().display(), "target window is no longer valid");
  EXPECT_EQ(KeyInjectionError::target_not_focused().display(), "target window could not be focused");
  EXPECT_EQ(ClipboardError::write_failed("Zugriff verweigert (0x80070005)").display(),
            "clipboard write failed: Zugriff verweigert (0x80070005)");
  EXPECT_EQ(InjectError{ClipboardError::write_failed("x")}.display(), "clipboard: clipboard write failed: x");
  EXPECT_EQ(InjectError{KeyInjectionError::partial_send(4, 0)}.display(),
            "key injection: SendInput processed 0/4 inputs");
}

// What the status pill says: the reason SendInput gave, and whether part of the text went out; the
// count stays in display() for the log.
TEST(InjectErrorTest, UserMessages) {
  namespace w = kestavion_platform::win32;
  const std::pair<InjectError, std::string> rows[] = {
      {InjectError{KeyInjectionError::partial_send(56, 0, w::ERROR_TIMEOUT)}, "Nicht eingefügt: Taste gehalten."},
      {InjectError{KeyInjectionError::partial_send(56, 20, w::ERROR_TIMEOUT)},
       "Nur teils eingefügt: Taste gehalten."},
      {InjectError{KeyInjectionError::partial_send(56, 0, w::ERROR_NOT_SUPPORTED)},
       "Nicht eingefügt: Zeichen unbekannt."},
      {InjectError{KeyInjectionError::partial_send(4, 0, w::ERROR_ACCESS_DENIED)},
       "Nicht eingefügt: Eigenes Fenster."},
      {InjectError{KeyInjectionError::partial_send(56, 0)}, "Nicht eingefügt: Eingabe gesperrt."},
      {InjectError{KeyInjectionError::target_invalid()}, "Zielfenster geschlossen."},
      {InjectError{ClipboardError::write_failed("x")}, "Zwischenablage gesperrt."},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(error.user_message(), text) << error.display();
}

TEST_F(InjectTest, GermanTextWithEmojiAndLineBreaksArrivesIntactByTypingAndByPaste) {
  const std::string text = "Grüße aus Köln – Straße, Übermaß & Öl 😀👍🏽\nZweite Zeile:\tÄpfel 🇩🇪\r\nEnde.";
  for (auto method : {InjectMethod::SendInput, InjectMethod::Clipboard, InjectMethod::Both}) {
    SCOPED_TRACE(std::string(InjectMethod(method).name()));
    vd::clear_received(editor_);
    ASSERT_TRUE(inject_text(text, method, editor_).has_value());
    EXPECT_EQ(vd::received_text(editor_), u16(text));
  }
  EXPECT_TRUE(records_at(klog::Level::Warn).empty());
}

TEST_F(InjectTest, TypingSendsOneUnicodeDownUpPairPerUtf16Unit) {
  ASSERT_TRUE(type_text_sendinput("é😀").has_value());
  using R = vd::InputRecord;
  const DWORD down = KEYEVENTF_UNICODE, up = KEYEVENTF_UNICODE | KEYEVENTF_KEYUP;
  const std::vector<std::tuple<DWORD, UINT, UINT, DWORD>> expected = {
      {INPUT_KEYBOARD, 0, 0x00E9, down}, {INPUT_KEYBOARD, 0, 0x00E9, up},  // é: one pair
      {INPUT_KEYBOARD, 0, 0xD83D, down}, {INPUT_KEYBOARD, 0, 0xD83D, up},  // 😀: two surrogate units
      {INPUT_KEYBOARD, 0, 0xDE00, down}, {INPUT_KEYBOARD, 0, 0xDE00, up},
  };
  std::vector<std::tuple<DWORD, UINT, UINT, DWORD>> sent;
  for (const R& r : vd::sent_inputs()) sent.emplace_back(r.type, r.vk, r.scan, r.flags);
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(vd::call_count("SendInput"), 1u);  // all in one call
  EXPECT_EQ(vd::received_text(editor_), u"é😀");
}

TEST_F(InjectTest, TypingEmptyTextSendsNothing) {
  EXPECT_TRUE(type_text_sendinput("").has_value());
  EXPECT_TRUE(inject_text("", InjectMethod::SendInput).has_value());
  EXPECT_EQ(vd::call_count("SendInput"), 0u);
}

TEST_F(InjectTest, PartialTypingIsAnErrorWithSendInput) {
  vd::limit_send_input(3);
  auto r = inject_text("Hallo", InjectMethod::SendInput, editor_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), InjectError{KeyInjectionError::partial_send(10, 3)});
  vd::limit_send_input(0, 1, kestavion_platform::win32::ERROR_TIMEOUT);
  EXPECT_EQ(type_text_sendinput("Hallo").error(), KeyInjectionError::partial_send(10, 0, kestavion_platform::win32::ERROR_TIMEOUT));
  EXPECT_EQ(r.error().display(), "key injection: SendInput processed 3/10 inputs");
  EXPECT_EQ(vd::call_count("OpenClipboard"), 0u);  // no paste fallback for SendInput
}

TEST_F(InjectTest, BothFallsBackToPasteAfterPartialTyping) {
  vd::set_clipboard_text(u"Vorher");
  vd::limit_send_input(3);  // only the typing call is cut short
  ASSERT_TRUE(inject_text("Hallo", InjectMethod::Both, editor_).has_value());

  const auto warnings = records_at(klog::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, kFallbackWarning);
  EXPECT_EQ(warnings[0].field("error"), "SendInput processed 3/10 inputs");

  const auto items = text_items(editor_);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].kind, vd::ReceivedItem::Kind::Typed);
  EXPECT_EQ(items[0].text, u"Ha");  // H down, H up, a down got through
  EXPECT_EQ(items[1].kind, vd::ReceivedItem::Kind::Pasted);
  EXPECT_EQ(items[1].text, u"Hallo");
}

TEST_F(InjectTest, BothDoesNotTouchTheClipboardWhenTypingSucceeds) {
  vd::set_clipboard_text(u"Vorher");
  ASSERT_TRUE(inject_text("Hallo", InjectMethod::Both, editor_).has_value());
  EXPECT_EQ(vd::received_text(editor_), u"Hallo");
  EXPECT_EQ(vd::call_count("OpenClipboard"), 0u);
  EXPECT_EQ(vd::clipboard_text(), u"Vorher");
}

// The window noted when the dictation started gets the text, even after the user moved on.
TEST_F(InjectTest, FocusRestoreBeforeInjection) {
  struct Case {
    const char* name;
    std::function<void(HWND target, HWND other)> arrange;
    const char* warning_error;  // nullptr: no warning
    bool to_target;             // else the current foreground window gets the text
  };
  const std::vector<Case> cases = {
      {"target in the background", [](HWND, HWND) {}, nullptr, true},
      {"target minimised", [](HWND t, HWND) { vd::set_iconic(t, true); }, nullptr, true},
      {"BringWindowToTop fails", [](HWND, HWND) { vd::fail("BringWindowToTop", ERROR_ACCESS_DENIED); }, nullptr,
       true},
      {"target closed", [](HWND t, HWND) { vd::close_window(t); }, "target window is no longer valid", false},
      {"SetForegroundWindow refused",
       [](HWND, HWND) { vd::fail("SetForegroundWindow", ERROR_ACCESS_DENIED); },
       "target window could not be focused", false},
      {"IsWindow fails", [](HWND, HWND) { vd::fail("IsWindow", ERROR_INVALID_WINDOW_HANDLE); },
       "target window is no longer valid", false},
  };
  for (auto method : {InjectMethod::SendInput, InjectMethod::Clipboard}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " / " + std::string(InjectMethod(method).name()));
      ASSERT_TRUE(wait_clipboard_restored(std::chrono::seconds(5)));
      vd::reset();
      cap_.clear();
      const HWND target = open_other(u"Posteingang");
      const HWND other = open_other(u"Browser");  // the user moved on; now in front
      ASSERT_EQ(vd::foreground(), other);
      c.arrange(target, other);

      ASSERT_TRUE(inject_text("Grüße 👋", method, target).has_value());

      const HWND receiver = c.to_target ? target : other;
      EXPECT_EQ(vd::received_text(receiver), u"Grüße 👋");
      if (c.to_target) {
        EXPECT_EQ(vd::foreground(), target);
        EXPECT_TRUE(vd::received(other).empty());
        EXPECT_FALSE(vd::window(target)->iconic);
      }
      const auto warnings = records_at(klog::Level::Warn);
      if (c.warning_error) {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].message, kFocusWarning);
        EXPECT_EQ(warnings[0].field("error"), c.warning_error);
      } else {
        EXPECT_TRUE(warnings.empty());
      }
    }
  }
}

// A target that is still the foreground window needs no focus change, so nothing is activated and
// there is nothing to let settle; any other target is activated and given its 50 ms.
TEST_F(InjectTest, FocusSettlesOnlyWhenTheFocusChanges) {
  ASSERT_EQ(vd::foreground(), editor_);
  // Empty text types nothing and waits for nothing, so the call takes only the focus step: the
  // quickest of five takes far less than the 50 ms each would wait to settle.
  auto quickest = Clock::duration::max();
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    ASSERT_TRUE(inject_text("", InjectMethod::SendInput, editor_).has_value());
    quickest = std::min(quickest, Clock::now() - start);
  }
  EXPECT_LT(quickest, milliseconds(50));
  ASSERT_TRUE(inject_text("Hallo", InjectMethod::SendInput, editor_).has_value());
  EXPECT_EQ(vd::received_text(editor_), u"Hallo");
  EXPECT_EQ(vd::call_count("SetForegroundWindow"), 0u);
  EXPECT_EQ(vd::window(editor_)->bring_to_top_calls, 0u);

  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"another window in front", [this] { open_other(); }},
      {"minimised while in front", [this] { vd::set_iconic(editor_, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vd::set_foreground(editor_);
    c.arrange();
    const auto calls = vd::call_count("SetForegroundWindow");
    const auto start = Clock::now();
    ASSERT_TRUE(inject_text("", InjectMethod::SendInput, editor_).has_value());
    EXPECT_GE(Clock::now() - start, milliseconds(50));
    EXPECT_EQ(vd::call_count("SetForegroundWindow"), calls + 1);
    EXPECT_EQ(vd::foreground(), editor_);
    EXPECT_FALSE(vd::window(editor_)->iconic);
  }
  EXPECT_TRUE(records_at(klog::Level::Warn).empty());
}

TEST_F(InjectTest, MinimisedTargetIsRestoredWithSwRestore) {
  const HWND other = open_other();
  vd::set_iconic(editor_, true);
  ASSERT_TRUE(inject_text("x", InjectMethod::SendInput, editor_).has_value());
  EXPECT_EQ(vd::window(editor_)->last_show_command, SW_RESTORE);
  EXPECT_TRUE(vd::received(other).empty());
}

TEST_F(InjectTest, WithoutTargetTheForegroundWindowGetsTheText) {
  const HWND other = open_other();
  ASSERT_TRUE(inject_text("Hallo", InjectMethod::SendInput).has_value());
  EXPECT_EQ(vd::received_text(other), u"Hallo");
  EXPECT_EQ(vd::call_count("SetForegroundWindow"), 0u);
}

TEST_F(InjectTest, PasteSendsCtrlVAndRestoresTheEarlierTextAfter250Ms) {
  vd::set_clipboard_text(u"Alter Inhalt 📋");
  const auto started = Clock::now();
  ASSERT_TRUE(paste_via_clipboard("Neuer Text").has_value());

  const auto items = text_items(editor_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, vd::ReceivedItem::Kind::Pasted);
  EXPECT_EQ(items[0].text, u"Neuer Text");
  std::vector<std::pair<UINT, DWORD>> keys;
  for (const auto& r : vd::sent_inputs()) keys.emplace_back(r.vk, r.flags);
  const std::vector<std::pair<UINT, DWORD>> ctrl_v = {
      {0x11, 0}, {0x56, 0}, {0x56, KEYEVENTF_KEYUP}, {0x11, KEYEVENTF_KEYUP}};
  EXPECT_EQ(keys, ctrl_v);
  EXPECT_FALSE(vd::is_key_down(VK_CONTROL));

  ASSERT_TRUE(vd::wait_until([] { return vd::clipboard_text() == u"Alter Inhalt 📋"; }));
  EXPECT_GE(Clock::now() - started, milliseconds(250));
}

TEST_F(InjectTest, PasteRestoresIllFormedClipboardTextUnitForUnit) {
  const std::u16string odd = u"a\xD800" u"b";
  vd::set_clipboard_text(odd);
  ASSERT_TRUE(paste_via_clipboard("x").has_value());
  ASSERT_TRUE(wait_clipboard_restored(std::chrono::seconds(5)));
  EXPECT_EQ(vd::clipboard_text(), odd);
}

TEST_F(InjectTest, PasteOverNonTextClipboardLeavesTheInjectedText) {
  vd::set_clipboard_data(CF_DIB, u"\x0001\x0002 Bilddaten");
  const auto started = Clock::now();
  ASSERT_TRUE(paste_via_clipboard("Diktat").has_value());
  ASSERT_TRUE(wait_clipboard_restored(std::chrono::seconds(5)));
  EXPECT_GE(Clock::now() - started, milliseconds(250));
  EXPECT_EQ(vd::clipboard_text(), u"Diktat");
  EXPECT_EQ(vd::clipboard_formats(), std::vector<UINT>{CF_UNICODETEXT});
  EXPECT_EQ(vd::received_text(editor_), u"Diktat");
}

// OpenClipboard is tried six times, 5 ms apart, first for saving the text, then for writing.
TEST_F(InjectTest, BusyClipboard) {
  struct Case {
    int failures;
    bool ok;
    std::u16string clipboard_after;
  };
  const std::vector<Case> cases = {
      {5, true, u"Alt"},     // saving succeeds on the sixth attempt
      {6, true, u"Neu"},     // nothing saved: the injected text stays
      {12, false, u"Alt"},   // the write fails too; nothing is sent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    ASSERT_TRUE(wait_clipboard_restored(std::chrono::seconds(5)));
    vd::clear_failures();
    vd::clear_sent_inputs();
    vd::clear_received(editor_);
    vd::set_clipboard_text(u"Alt");
    vd::fail("OpenClipboard", ERROR_ACCESS_DENIED, c.failures);

    auto r = inject_text("Neu", InjectMethod::Clipboard);
    ASSERT_TRUE(wait_clipboard_restored(std::chrono::seconds(5)));
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(vd::clipboard_text(), c.clipboard_after);
    if (c.ok) {
      EXPECT_EQ(vd::received_text(editor_), u"Neu");
    } else {
      EXPECT_EQ(r.error().display(), "clipboard: clipboard write failed: Zugriff verweigert (0x80070005)");
      EXPECT_TRUE(vd::sent_inputs().empty());
    }
  }
}

TEST_F(InjectTest, ClipboardHeldByAnotherProgram) {
  vd::set_clipboard_text(u"Alt");
  vd::set_clipboard_busy(true);
  auto r = paste_via_clipboard("Neu");
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is_clipboard());
  EXPECT_EQ(r.error().clipboard(), ClipboardError::write_failed("Zugriff verweigert (0x80070005)"));
  EXPECT_EQ(vd::call_count("SendInput"), 0u);
  vd::set_clipboard_busy(false);
  EXPECT_EQ(vd::clipboard_text(), u"Alt");
}

TEST_F(InjectTest, SetClipboardTextReportsTheFailingStepAndLeavesTheClipboardClosed) {
  for (const char* call : {"EmptyClipboard", "SetClipboardData"}) {
    SCOPED_TRACE(call);
    vd::fail(call, ERROR_NOT_ENOUGH_MEMORY);
    auto r = set_clipboard_text("x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ClipboardError::write_failed(error_text(ERROR_NOT_ENOUGH_MEMORY)));
    // Closed again: another thread can open it.
    std::atomic<bool> opened{false};
    std::thread([&] {
      opened = OpenClipboard(nullptr) != FALSE;
      if (opened) CloseClipboard();
    }).join();
    EXPECT_TRUE(opened);
  }
  ASSERT_TRUE(set_clipboard_text("Grüße 😀").has_value());
  EXPECT_EQ(vd::clipboard_text(), u"Grüße 😀");
}

TEST_F(InjectTest, PartialCtrlVKeepsTheInjectedTextOnTheClipboard) {
  vd::set_clipboard_text(u"Alt");
  vd::limit_send_input(2);
  auto r = paste_via_clipboard("Neu");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "key injection: SendInput processed 2/4 inputs");
  ASSERT_TRUE(wait_clipboard_restored(std::chrono::seconds(5)));
  EXPECT_EQ(vd::clipboard_text(), u"Neu");
}

TEST_F(InjectTest, FailedWriteBackIsSilent) {
  vd::set_clipboard_text(u"Alt");
  ASSERT_TRUE(paste_via_clipboard("Neu").has_value());
  vd::set_clipboard_busy(true);
  ASSERT_TRUE(wait_clipboard_restored(std::chrono::seconds(5)));
  vd::set_clipboard_busy(false);
  EXPECT_EQ(vd::clipboard_text(), u"Neu");
  for (auto level : {klog::Level::Debug, klog::Level::Info, klog::Level::Warn, klog::Level::Error}) {
    EXPECT_TRUE(records_at(level).empty());
  }
}

// A second paste within 250 ms must not save the first paste's text as the user's.
TEST_F(InjectTest, QuickSuccessivePastesRestoreTheUsersText) {
  vd::set_clipboard_text(u"Vom Benutzer");
  ASSERT_TRUE(paste_via_clipboard("Eins").has_value());
  ASSERT_TRUE(paste_via_clipboard("Zwei").has_value());
  ASSERT_TRUE(wait_clipboard_restored(std::chrono::seconds(5)));
  EXPECT_EQ(vd::clipboard_text(), u"Vom Benutzer");
  EXPECT_EQ(vd::received_text(editor_), u"EinsZwei");
}

TEST_F(InjectTest, QuickSecondPasteKeepsTextTheUserCopiedInBetween) {
  vd::set_clipboard_text(u"Erstes");
  ASSERT_TRUE(paste_via_clipboard("Eins").has_value());
  vd::set_clipboard_text(u"Neu kopiert");  // the user copies something right after the first paste
  ASSERT_TRUE(paste_via_clipboard("Zwei").has_value());
  ASSERT_TRUE(wait_clipboard_restored(std::chrono::seconds(5)));
  EXPECT_EQ(vd::clipboard_text(), u"Neu kopiert");
}

// A quick second paste cancels the first one's write-back and carries the user's text over; when the
// second paste then fails, whether at the clipboard or at Ctrl+V, the user's text still comes back.
TEST_F(InjectTest, FailedQuickSecondPasteStillRestoresTheUsersText) {
  const std::vector<std::pair<const char*, std::function<void()>>> failures = {
      {"clipboard write", [] { vd::fail("SetClipboardData", ERROR_ACCESS_DENIED); }},
      {"partial Ctrl+V", [] { vd::limit_send_input(2); }},
  };
  for (const auto& [name, fail] : failures) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(wait_clipboard_restored(std::chrono::seconds(5)));
    vd::clear_failures();
    vd::set_clipboard_text(u"Vom Benutzer");
    ASSERT_TRUE(paste_via_clipboard("Eins").has_value());
    fail();
    EXPECT_FALSE(paste_via_clipboard("Zwei").has_value());
    ASSERT_TRUE(wait_clipboard_restored(std::chrono::seconds(5)));
    EXPECT_EQ(vd::clipboard_text(), u"Vom Benutzer");
  }
}

TEST_F(InjectTest, PasteWaitsAtMost250MsForHeldModifiers) {
  vd::key_down(VK_CONTROL);  // the user still holds Ctrl of the hotkey
  vd::set_clipboard_text(u"Alt");
  const auto started = Clock::now();
  ASSERT_TRUE(paste_via_clipboard("Neu").has_value());
  EXPECT_GE(Clock::now() - started, milliseconds(250));
  EXPECT_EQ(vd::received_text(editor_), u"Neu");
}

TEST_F(InjectTest, PasteGoesOnAsSoonAsTheModifiersAreReleased) {
  // With Alt held, Ctrl+V would be Ctrl+Alt+V; releasing it during the wait lets the paste through.
  vd::key_down(VK_LMENU);
  std::thread user([] {
    vd::wait_until([] { return vd::call_count("GetAsyncKeyState") >= 14; });  // two polling rounds
    vd::key_up(VK_LMENU);
  });
  ASSERT_TRUE(paste_via_clipboard("Neu").has_value());
  user.join();
  EXPECT_EQ(vd::received_text(editor_), u"Neu");
}

}  // namespace
