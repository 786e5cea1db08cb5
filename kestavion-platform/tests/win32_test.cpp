// The Win32-shaped calls against the virtual desktop.
#include "kestavion_platform/win32.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "kestavion_platform/hotkey_pause.hpp"
#include "kestavion_platform/virtual_desktop.hpp"
#include "kestavion_platform/win32_error.hpp"

using namespace kestavion_platform::win32;
namespace vd = kestavion_platform::virtual_desktop;

namespace {

// Gives each test a fresh desktop and an empty message queue. The test's own thread plays the
// program: hotkeys, posted messages and raw input land in its queue, and the tests read them back
// with drain(). The vd:: calls play the user and the other programs.
class Win32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    vd::reset();
    MSG m;
    // Takes out whatever an earlier test left in this thread's queue; a leftover message would
    // upset the exact counts the tests check.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  void TearDown() override { vd::reset(); }

  // Empties the calling thread's queue without waiting and returns the messages in the order they
  // were taken. Nothing is dispatched, so the tests see the raw messages.
  static std::vector<MSG> drain() {
    std::vector<MSG> out;
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) out.push_back(m);
    return out;
  }

  // Each call starts another process and opens its window in front, so calling this also moves the
  // foreground away from the window that had it.
  HWND notepad() {
    auto pid = vd::open_process({.image_path = u"C:\\Windows\\System32\\notepad.exe"});
    return vd::open_window({.pid = pid, .title = u"Unbenannt - Editor"});
  }
};

// A keyboard event by virtual key; without flags it is a press, with KEYEVENTF_KEYUP the release.
INPUT key(WORD vk, DWORD flags = 0) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = flags;
  return in;
}
// One UTF-16 unit as a typed character. The unit travels in wScan and wVk stays 0, as
// KEYEVENTF_UNICODE demands; a character outside the BMP needs one such press and release for each
// half of its pair.
INPUT unit(char16_t u, DWORD flags = 0) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wScan = u;
  in.ki.dwFlags = KEYEVENTF_UNICODE | flags;
  return in;
}

}  // namespace

TEST_F(Win32Test, RegisteredChordPostsHotkeyToOwningThreadAndIsSwallowed) {
  HWND w = notepad();
  // Without a window the registration belongs to the calling thread, so WM_HOTKEY arrives in this
  // test's queue with a null hwnd.
  ASSERT_TRUE(RegisterHotKey(nullptr, 7, MOD_CONTROL | MOD_ALT, VK_F8));

  vd::press_chord({VK_CONTROL, VK_MENU, VK_F8});
  // The chord is registered without MOD_NOREPEAT, so this second press without a release fires
  // again; with the first press that makes the two messages expected below.
  vd::key_down(VK_F8);  // auto-repeat
  vd::release_chord({VK_CONTROL, VK_MENU, VK_F8});

  auto msgs = drain();
  ASSERT_EQ(msgs.size(), 2u);
  for (const auto& m : msgs) {
    EXPECT_EQ(m.message, WM_HOTKEY);
    EXPECT_EQ(m.hwnd, nullptr);
    EXPECT_EQ(m.wParam, 7u);
    // lParam packs the chord: modifiers in the low word, virtual key in the high word.
    EXPECT_EQ(LOWORD(m.lParam), MOD_CONTROL | MOD_ALT);
    EXPECT_EQ(HIWORD(m.lParam), VK_F8);
  }
  for (const auto& item : vd::received(w)) EXPECT_FALSE(item.kind == vd::ReceivedItem::Kind::Key && item.vk == VK_F8 && item.down);

  // Modifiers must match exactly: with Shift added the key goes to the window instead.
  vd::press_chord({VK_CONTROL, VK_MENU, VK_SHIFT, VK_F8});
  vd::release_chord({VK_CONTROL, VK_MENU, VK_SHIFT, VK_F8});
  EXPECT_TRUE(drain().empty());

  EXPECT_TRUE(UnregisterHotKey(nullptr, 7));
  // The first call removed the id, so a second one finds nothing to remove and fails.
  EXPECT_FALSE(UnregisterHotKey(nullptr, 7));
  EXPECT_EQ(GetLastError(), ERROR_HOTKEY_NOT_REGISTERED);
}

// Paused, our registrations neither fire nor take their keys: the chord reaches the foreground
// window (the hotkey editor records it there). Another program's chord stays taken; a registration
// made during the pause fires once it ends, as do the others.
TEST_F(Win32Test, PausedHotkeysLetTheirKeysThrough) {
  HWND w = notepad();
  ASSERT_TRUE(RegisterHotKey(nullptr, 7, MOD_CONTROL | MOD_ALT, VK_F8));
  vd::register_foreign_hotkey(MOD_CONTROL | MOD_ALT, VK_F9);
  // Counts the F8 presses since the window was opened, not since the last check. That is why the
  // same value of 1 at the end proves that the press after the pause was swallowed again.
  auto received_f8 = [&] {
    const auto items = vd::received(w);
    return std::count_if(items.begin(), items.end(), [](const vd::ReceivedItem& i) {
      return i.kind == vd::ReceivedItem::Kind::Key && i.vk == VK_F8 && i.down;
    });
  };

  kestavion_platform::hotkey_pause::set(true);
  EXPECT_TRUE(kestavion_platform::hotkey_pause::paused());
  vd::press_chord({VK_CONTROL, VK_MENU, VK_F8});
  vd::release_chord({VK_CONTROL, VK_MENU, VK_F8});
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(received_f8(), 1);
  vd::press_chord({VK_CONTROL, VK_MENU, VK_F9});
  vd::release_chord({VK_CONTROL, VK_MENU, VK_F9});
  for (const auto& item : vd::received(w)) EXPECT_FALSE(item.kind == vd::ReceivedItem::Kind::Key && item.vk == VK_F9 && item.down);
  // Still checked against the others while paused.
  EXPECT_FALSE(RegisterHotKey(nullptr, 8, MOD_CONTROL | MOD_ALT, VK_F9));
  // Registering works during the pause although nothing fires yet; the Win+K press after the pause
  // shows that the registration took hold.
  ASSERT_TRUE(RegisterHotKey(nullptr, 9, MOD_WIN, 'K'));

  kestavion_platform::hotkey_pause::set(false);
  EXPECT_FALSE(kestavion_platform::hotkey_pause::paused());
  vd::press_chord({VK_CONTROL, VK_MENU, VK_F8});
  vd::release_chord({VK_CONTROL, VK_MENU, VK_F8});
  vd::press_chord({VK_LWIN, 'K'});
  vd::release_chord({VK_LWIN, 'K'});
  const auto msgs = drain();
  // Just the two presses made after the pause, in their order: the chord pressed while paused is
  // not delivered late.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].wParam, 7u);
  EXPECT_EQ(msgs[1].wParam, 9u);
  EXPECT_EQ(received_f8(), 1);
}

TEST_F(Win32Test, NoRepeatHotkeyFiresOncePerPress) {
  ASSERT_TRUE(RegisterHotKey(nullptr, 0x5502, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, 'T'));
  // The registration keeps the flag: 0x4000 (no repeat) with 0x0002 (Control) and 0x0001 (Alt)
  // gives 0x4003.
  EXPECT_EQ(vd::find_hotkey(0x5502)->modifiers, 0x4003u);
  vd::press_chord({VK_CONTROL, VK_MENU, 'T'});
  // Presses without a release in between stand for auto-repeat; three presses of T in all yield
  // one message.
  vd::key_down('T');
  vd::key_down('T');
  vd::release_chord({VK_CONTROL, VK_MENU, 'T'});
  auto msgs = drain();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(LOWORD(msgs[0].lParam), MOD_CONTROL | MOD_ALT);  // MOD_NOREPEAT is not reported
}

TEST_F(Win32Test, ChordHeldElsewhereIsRefusedWith1409) {
  vd::register_foreign_hotkey(MOD_CONTROL | MOD_ALT, VK_F8);
  EXPECT_FALSE(RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_ALT, VK_F8));
  EXPECT_EQ(GetLastError(), ERROR_HOTKEY_ALREADY_REGISTERED);
  // 1409 is 0x0581, shown as the HRESULT 0x80070581 behind the system's message.
  EXPECT_EQ(error_text(GetLastError()), "Die Zugriffstaste ist bereits registriert. (0x80070581)");
  // MOD_NOREPEAT does not make a different chord.
  EXPECT_FALSE(RegisterHotKey(nullptr, 2, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, VK_F8));

  // Another thread of ours holding it counts the same.
  std::thread([] { ASSERT_TRUE(RegisterHotKey(nullptr, 1, MOD_WIN, 'K')); /* ends: registration goes */ }).join();
  // The registration ends with its thread; the test waits for that instead of relying on join()
  // alone, as the next RegisterHotKey needs the chord to be free.
  EXPECT_TRUE(vd::wait_until([] { return !vd::find_hotkey(1).has_value(); }));
  ASSERT_TRUE(RegisterHotKey(nullptr, 1, MOD_WIN, 'K'));
  std::atomic<DWORD> err{0};
  std::thread([&] {
    RegisterHotKey(nullptr, 3, MOD_WIN, 'K');
    // The last error is kept per thread, so it has to be read here, in the thread whose call
    // failed, and carried out in the atomic.
    err = GetLastError();
  }).join();
  EXPECT_EQ(err.load(), ERROR_HOTKEY_ALREADY_REGISTERED);

  // The chord of the other program is swallowed without a message for us.
  vd::press_chord({VK_CONTROL, VK_MENU, VK_F8});
  vd::release_chord({VK_CONTROL, VK_MENU, VK_F8});
  EXPECT_TRUE(drain().empty());
}

// A plain Win32 code is shown as an HRESULT, its low 16 bits under 0x8007, after the system's
// message if there is one. For example 5 becomes 0x80070005 and 4242 (0x1092) becomes 0x80071092;
// a value that is already an HRESULT keeps its digits, and 0 stays 0.
TEST_F(Win32Test, ErrorTextRule) {
  EXPECT_EQ(error_text(5), "Zugriff verweigert (0x80070005)");
  EXPECT_EQ(error_text(0), "Der Vorgang wurde erfolgreich beendet. (0x00000000)");
  EXPECT_EQ(error_text(4242), "0x80071092");       // no system message
  EXPECT_EQ(error_text(0x80004005u), "Unbekannter Fehler (0x80004005)");  // already an HRESULT
  // With no count given the failure holds for one call. The text then falls back to the bare code,
  // though 1409 has a message otherwise.
  vd::fail("FormatMessageW", ERROR_MR_MID_NOT_FOUND);
  EXPECT_EQ(error_text(1409), "0x80070581");
}

TEST_F(Win32Test, ThreadQueuesPostFilterAndQuit) {
  // No thread has this id, so the post is refused instead of being queued for nobody.
  EXPECT_FALSE(PostThreadMessageW(123456, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);

  std::atomic<DWORD> tid{0};
  std::atomic<int> quit_code{-1};
  std::vector<UINT> seen;
  std::thread t([&] {
    MSG m;
    tid = GetCurrentThreadId();
    // A thread has no queue until it first asks for messages, and a post before that would fail.
    // Peeking without removing creates the queue and takes nothing.
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // creates the queue
    BOOL r;
    while ((r = GetMessageW(&m, nullptr, 0, 0)) > 0) seen.push_back(m.message);
    // GetMessageW returns 0 for WM_QUIT, which ends the loop before the message is recorded; m
    // still holds it, with the exit code in wParam.
    quit_code = static_cast<int>(m.wParam);
  });
  // tid is stored before the peek, so a nonzero id alone does not show that the thread can receive
  // posts; the test waits until the desktop lists the thread.
  ASSERT_TRUE(vd::wait_until([&] {
    auto all = vd::threads();
    return std::any_of(all.begin(), all.end(), [&](const vd::ThreadInfo& i) { return i.thread_id == tid.load(); });
  }));
  EXPECT_TRUE(PostThreadMessageW(tid, WM_USER + 1, 0, 0));
  EXPECT_TRUE(PostThreadMessageW(tid, WM_QUIT, 3, 0));
  t.join();
  // seen is a plain vector written by the thread, so it may be read only after the join.
  EXPECT_EQ(seen, std::vector<UINT>{WM_USER + 1});
  EXPECT_EQ(quit_code.load(), 3);
  EXPECT_TRUE(vd::wait_until([&] { return !PostThreadMessageW(tid, WM_USER, 0, 0); }));

  // A filtered peek leaves other messages where they are.
  PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
  // Queued behind WM_USER, so the filtered peek has to reach past an older message to find it.
  PostThreadMessageW(GetCurrentThreadId(), WM_HOTKEY, 1, 0);
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_HOTKEY, WM_HOTKEY, PM_REMOVE));
  EXPECT_EQ(m.message, WM_HOTKEY);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_HOTKEY, WM_HOTKEY, PM_REMOVE));
  // Finds the WM_USER that the filtered peeks passed over. PM_NOREMOVE leaves it in place, so the
  // next peek gets the same message and the one after that finds the queue empty.
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER);
  EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(Win32Test, KeyStateGenericAndSided) {
  vd::key_down(VK_CONTROL);  // the left key
  // The top bit of the 16-bit result means the key is down, which makes the value negative.
  EXPECT_LT(GetAsyncKeyState(VK_CONTROL), 0);
  EXPECT_LT(GetAsyncKeyState(VK_LCONTROL), 0);
  EXPECT_EQ(GetAsyncKeyState(VK_RCONTROL), 0);
  vd::key_up(VK_CONTROL);
  // Only the top bit is tested after a release, since the low bit can still report a press since
  // the last query.
  EXPECT_EQ(GetAsyncKeyState(VK_CONTROL) & 0x8000, 0);

  // The extended-key flag turns the generic Alt code into the right Alt key; without it the left
  // one would go down.
  INPUT right_alt = key(VK_MENU, KEYEVENTF_EXTENDEDKEY);
  ASSERT_EQ(SendInput(1, &right_alt, sizeof(INPUT)), 1u);
  EXPECT_LT(GetAsyncKeyState(VK_RMENU), 0);
  EXPECT_LT(GetAsyncKeyState(VK_MENU), 0);
  EXPECT_EQ(GetAsyncKeyState(VK_LMENU), 0);
  vd::key_down(VK_RWIN);
  EXPECT_LT(GetAsyncKeyState(VK_RWIN), 0);
  EXPECT_EQ(GetAsyncKeyState(VK_LWIN), 0);
  // Neither 0 nor 300 is a virtual key code, and both read as a key that is up.
  EXPECT_EQ(GetAsyncKeyState(0), 0);
  EXPECT_EQ(GetAsyncKeyState(300), 0);
}

TEST_F(Win32Test, SendInputTypesUnicodeAndPastesWithCtrlV) {
  HWND w = notepad();
  std::u16string text = u"é😀";
  std::vector<INPUT> inputs;
  for (char16_t u : text) {
    inputs.push_back(unit(u));
    inputs.push_back(unit(u, KEYEVENTF_KEYUP));
  }
  // é is one unit and the emoji two; three units, each pressed and released, make 6 events.
  ASSERT_EQ(SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)), 6u);
  EXPECT_EQ(vd::received_text(w), text);

  vd::set_clipboard_text(u" eingefügt");
  // Control has to go down before V and come up after it, as V pastes only while Control is held.
  INPUT paste[] = {key(VK_CONTROL), key('V'), key('V', KEYEVENTF_KEYUP), key(VK_CONTROL, KEYEVENTF_KEYUP)};
  ASSERT_EQ(SendInput(4, paste, sizeof(INPUT)), 4u);
  EXPECT_EQ(vd::received_text(w), u"é😀 eingefügt");
  auto items = vd::received(w);
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[0].kind, vd::ReceivedItem::Kind::Typed);
  // The paste arrives as a single item holding the clipboard text, not as typed characters.
  EXPECT_EQ(std::count_if(items.begin(), items.end(), [](auto& i) { return i.kind == vd::ReceivedItem::Kind::Pasted; }), 1);
  EXPECT_EQ(GetAsyncKeyState(VK_CONTROL) & 0x8000, 0);
  // The desktop keeps a record of each event sent: 6 for the typed text and 4 for the paste.
  EXPECT_EQ(vd::sent_inputs().size(), 10u);
  EXPECT_EQ(vd::sent_inputs()[0].scan, u'é');
  EXPECT_EQ(vd::sent_inputs()[0].flags, KEYEVENTF_UNICODE);
}

TEST_F(Win32Test, SendInputPartialAndInvalid) {
  HWND w = notepad();
  INPUT abc[] = {unit('a'), unit('a', KEYEVENTF_KEYUP), unit('b'), unit('b', KEYEVENTF_KEYUP)};
  // The next call takes only two events and then reports access denied, the way a partly blocked
  // SendInput looks to its caller.
  vd::limit_send_input(2, 1, ERROR_ACCESS_DENIED);
  // The two events taken are the press and release of a, so only "a" arrives and b is lost. The
  // full call after it adds "ab", which gives "aab".
  EXPECT_EQ(SendInput(4, abc, sizeof(INPUT)), 2u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(vd::received_text(w), u"a");
  EXPECT_EQ(SendInput(4, abc, sizeof(INPUT)), 4u);  // the limit was for one call
  EXPECT_EQ(vd::received_text(w), u"aab");

  // A structure size other than that of INPUT refuses the whole call, so no event goes through.
  EXPECT_EQ(SendInput(4, abc, sizeof(INPUT) - 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  INPUT bad = unit('x');
  // A Unicode event must leave wVk at 0; with both fields set the event is refused.
  bad.ki.wVk = 'X';
  EXPECT_EQ(SendInput(1, &bad, sizeof(INPUT)), 0u);

  // With no foreground window the input is lost.
  vd::set_foreground(nullptr);
  // All four events still count as sent: the return value tells what was inserted, not whether any
  // window received it.
  EXPECT_EQ(SendInput(4, abc, sizeof(INPUT)), 4u);
  EXPECT_EQ(vd::received_text(w), u"aab");
}

TEST_F(Win32Test, Clipboard) {
  // Emptying needs the clipboard open in the calling thread.
  EXPECT_FALSE(EmptyClipboard());
  EXPECT_EQ(GetLastError(), ERROR_CLIPBOARD_NOT_OPEN);

  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  // The view is ten units long, five for the word, a NUL and four for "rest". Reading the text
  // back stops at the NUL, so only the word is seen.
  ASSERT_NE(SetClipboardData(CF_UNICODETEXT, std::u16string_view(u"Grüße\0rest", 10)), nullptr);
  EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), u"Grüße");
  EXPECT_FALSE(GetClipboardData(CF_DIB).has_value());
  // Another thread cannot open it meanwhile.
  std::atomic<DWORD> err{0};
  // The clipboard is held by the thread that opened it, so the attempt has to come from a second
  // thread. If it did succeed, err would stay 0 and the check below would fail.
  std::thread([&] {
    if (!OpenClipboard(nullptr)) err = GetLastError();
  }).join();
  EXPECT_EQ(err.load(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(CloseClipboard());
  EXPECT_FALSE(CloseClipboard());
  EXPECT_EQ(vd::clipboard_text(), u"Grüße");

  // Data set from outside replaces the whole content, so the text stored above is gone and only
  // the picture format is left.
  vd::set_clipboard_data(CF_DIB, u"pixels");
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_UNICODETEXT));
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_DIB));

  vd::set_clipboard_busy(true);
  EXPECT_FALSE(OpenClipboard(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  vd::set_clipboard_busy(false);
  // Taken before the clipboard is emptied: a watcher that compares sequence numbers has to notice
  // this change too, though no data follows.
  const DWORD seq = GetClipboardSequenceNumber();
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_TRUE(EmptyClipboard());
  EXPECT_TRUE(CloseClipboard());
  EXPECT_GT(GetClipboardSequenceNumber(), seq);
  EXPECT_TRUE(vd::clipboard_formats().empty());
}

TEST_F(Win32Test, WindowsAndProcesses) {
  auto word = vd::open_process({.image_path = u"C:\\Program Files\\Microsoft Office\\WINWORD.EXE"});
  auto guard = vd::open_process({.image_path = u"C:\\Windows\\System32\\csrss.exe", .protected_process = true});
  HWND doc = vd::open_window({.pid = word, .title = u"Bericht.docx - Word"});
  // Opened behind the document, which therefore stays the foreground window. Its process is
  // protected, so OpenProcess refuses it further down.
  HWND sys = vd::open_window({.pid = guard, .title = u"", .foreground = false});
  EXPECT_EQ(GetForegroundWindow(), doc);

  DWORD pid = 0;
  EXPECT_NE(GetWindowThreadProcessId(doc, &pid), 0u);
  EXPECT_EQ(pid, word);
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_NE(h, nullptr);
  WCHAR small[10];
  DWORD size = 10;
  // The path does not fit in ten units; the call fails instead of handing back a shortened path.
  EXPECT_FALSE(QueryFullProcessImageNameW(h, 0, small, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  WCHAR path[MAX_PATH];
  // size goes both ways: buffer length in, path length without the terminator out. It has to be
  // set again before each call.
  size = MAX_PATH;
  ASSERT_TRUE(QueryFullProcessImageNameW(h, 0, path, &size));
  EXPECT_EQ(std::u16string(path, size), u"C:\\Program Files\\Microsoft Office\\WINWORD.EXE");
  EXPECT_EQ(vd::open_process_handles(), 1u);
  EXPECT_TRUE(CloseHandle(h));
  // The first call ended the handle, so closing it again fails and the count of open handles
  // cannot drop twice.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(vd::open_process_handles(), 0u);

  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, guard), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // Titles: length, truncation to the buffer, failure.
  EXPECT_EQ(GetWindowTextLengthW(doc), 19);
  WCHAR buf[8];
  // The buffer of 8 has room for 7 characters and the terminator, so the 19-character title is cut
  // to "Bericht" and 7 is returned.
  EXPECT_EQ(GetWindowTextW(doc, buf, 8), 7);
  EXPECT_EQ(std::u16string(buf), u"Bericht");
  EXPECT_EQ(GetWindowTextLengthW(sys), 0);
  vd::fail("GetWindowTextW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetWindowTextW(doc, buf, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // Focus restore calls.
  vd::set_iconic(doc, true);
  // Puts another window in front, so the calls below have to bring the document back from both
  // states, minimised and in the background.
  vd::set_foreground(sys);
  EXPECT_TRUE(IsIconic(doc));
  ShowWindow(doc, SW_RESTORE);
  EXPECT_FALSE(IsIconic(doc));
  EXPECT_EQ(GetForegroundWindow(), sys);  // ShowWindow does not activate
  EXPECT_TRUE(BringWindowToTop(doc));
  // One refusal with error code 0: the caller can tell it only from the return value. The
  // foreground stays put, and the next call works.
  vd::fail("SetForegroundWindow", 0);
  EXPECT_FALSE(SetForegroundWindow(doc));
  EXPECT_EQ(GetForegroundWindow(), sys);
  EXPECT_TRUE(SetForegroundWindow(doc));
  EXPECT_EQ(GetForegroundWindow(), doc);
  EXPECT_EQ(vd::window(doc)->bring_to_top_calls, 1u);

  vd::close_window(doc);
  EXPECT_FALSE(IsWindow(doc));
  EXPECT_EQ(GetForegroundWindow(), sys);  // the next window comes forward
  EXPECT_EQ(GetWindowThreadProcessId(doc, &pid), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  vd::end_process(guard);
  // Ending the process takes its window along; that was the last one, so nothing is in front.
  EXPECT_EQ(GetForegroundWindow(), nullptr);
}

namespace {
// The hook callback is a plain function with no argument for a caller's own data, so it leaves its
// results in globals. They outlive a test, so the count is set back before use.
std::atomic<int> g_hook_calls{0};
std::atomic<HWND> g_hook_window{nullptr};
void on_foreground(HWINEVENTHOOK, DWORD event, HWND hwnd, LONG, LONG, DWORD, DWORD) {
  if (event == EVENT_SYSTEM_FOREGROUND) {
    g_hook_window = hwnd;
    ++g_hook_calls;
  }
}
}  // namespace

TEST_F(Win32Test, OverlayStylesTopmostAndForegroundHook) {
  g_hook_calls = 0;
  HWND overlay = CreateWindowExW(0, u"kv-overlay", u"kestavion-overlay", WS_POPUP, 0, 0, 150, 32, nullptr, nullptr,
                                 nullptr, nullptr);
  ASSERT_NE(overlay, nullptr);
  const LONG_PTR ex = GetWindowLongPtrW(overlay, GWL_EXSTYLE) | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW;
  // SetWindowLongPtrW returns the previous value, so 0 may be a former value of 0 or a failure;
  // clearing the last error beforehand is what lets a caller tell them apart.
  SetLastError(0);
  EXPECT_EQ(SetWindowLongPtrW(overlay, GWL_EXSTYLE, ex), 0);  // previous was 0
  // The two style bits together, 0x08000000 (no activate) and 0x80 (tool window).
  EXPECT_EQ(GetWindowLongPtrW(overlay, GWL_EXSTYLE), 0x08000080);
  EXPECT_EQ(FindWindowW(nullptr, u"kestavion-overlay"), overlay);

  HWINEVENTHOOK hook = SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr, on_foreground, 0, 0,
                                       WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
  ASSERT_NE(hook, nullptr);
  HWND other = notepad();  // another program's window comes forward
  EXPECT_EQ(g_hook_calls.load(), 0);  // delivered through this thread's message loop
  MSG m;
  // An out-of-context hook is called while its thread handles messages, so the callback runs
  // inside this peek. A thread that never looks at its queue would get no notice.
  PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
  EXPECT_EQ(g_hook_calls.load(), 1);
  EXPECT_EQ(g_hook_window.load(), other);

  // The zeros are not a position or size: SWP_NOMOVE and SWP_NOSIZE have them ignored, so the
  // right edge stays at 150.
  ASSERT_TRUE(SetWindowPos(overlay, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE));
  auto info = vd::window(overlay);
  EXPECT_TRUE(info->topmost);
  EXPECT_EQ(info->rect.right, 150);
  // First in the window order, yet not the foreground window; the two are kept apart, so an
  // overlay can lie on top without taking the keyboard.
  EXPECT_EQ(vd::windows().front().hwnd, overlay);
  EXPECT_EQ(GetForegroundWindow(), other);  // not activated

  SetForegroundWindow(overlay);  // our own process: skipped
  // The peek gives a pending notice its chance to arrive, so the unchanged count shows that
  // WINEVENT_SKIPOWNPROCESS held it back.
  PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);
  EXPECT_EQ(g_hook_calls.load(), 1);
  EXPECT_TRUE(UnhookWinEvent(hook));
  EXPECT_TRUE(vd::hooks().empty());
}

TEST_F(Win32Test, MonitorsDpiAndCursor) {
  vd::clear_monitors();
  auto primary = vd::add_monitor({.rect = {0, 0, 2560, 1440}, .dpi = 144});
  // Lies left of the primary monitor, so its coordinates are negative: x from -1920 up to 0. The
  // point (-100, 500) falls on it, and (-5000, 10) is on no monitor but nearest to this one.
  auto left = vd::add_monitor({.rect = {-1920, 0, 0, 1080}});
  POINT cursor{};
  ASSERT_TRUE(GetCursorPos(&cursor));
  EXPECT_EQ(MonitorFromPoint({-100, 500}, MONITOR_DEFAULTTONULL), left);
  EXPECT_EQ(MonitorFromPoint({5000, 5000}, MONITOR_DEFAULTTONULL), nullptr);
  EXPECT_EQ(MonitorFromPoint({5000, 5000}, MONITOR_DEFAULTTOPRIMARY), primary);
  EXPECT_EQ(MonitorFromPoint({-5000, 10}, MONITOR_DEFAULTTONEAREST), left);

  MONITORINFO mi{};
  // cbSize tells the call which structure it is filling, so with 0 in it the call fails; callers
  // must set it first.
  EXPECT_FALSE(GetMonitorInfoW(left, &mi));  // cbSize not set
  mi.cbSize = sizeof mi;
  ASSERT_TRUE(GetMonitorInfoW(left, &mi));
  EXPECT_EQ(mi.rcMonitor.left, -1920);
  EXPECT_EQ(mi.dwFlags, 0u);

  HMODULE shcore = LoadLibraryW(u"Shcore.dll");
  ASSERT_NE(shcore, nullptr);
  // The function is looked up by name at run time, so the compiler cannot check the cast; the
  // signature written here has to match that of GetDpiForMonitor.
  auto get_dpi = reinterpret_cast<HRESULT (*)(HMONITOR, MONITOR_DPI_TYPE, UINT*, UINT*)>(
      GetProcAddress(shcore, "GetDpiForMonitor"));
  ASSERT_NE(get_dpi, nullptr);
  UINT dx = 0, dy = 0;
  EXPECT_EQ(get_dpi(primary, MDT_EFFECTIVE_DPI, &dx, &dy), S_OK);
  EXPECT_EQ(dx, 144u);
  EXPECT_EQ(GetProcAddress(shcore, "Nope"), nullptr);
  vd::fail("LoadLibraryW", ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryW(u"shcore.dll"), nullptr);

  // No position stands for a cursor that cannot be read, and GetCursorPos then fails.
  vd::set_cursor_pos(std::nullopt);
  EXPECT_FALSE(GetCursorPos(&cursor));
}

TEST_F(Win32Test, MessageWaitReturnsOnInputOrTimeOut) {
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_TIMEOUT);
  HANDLE handle = reinterpret_cast<HANDLE>(4);
  // Waiting on handles is refused here: the call takes only an empty list and waits for messages
  // alone.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &handle, 0, QS_ALLINPUT, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // Queued input ends the wait at once, whether or not it was seen before.
  PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
  MSG m;
  ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
  // The peek has already seen the message and left it queued. MWMO_INPUTAVAILABLE makes such input
  // count; with the endless limit, a wait for new input alone would hang here.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0);
  drain();

  // A message posted from another thread wakes a thread waiting without a time limit.
  std::atomic<DWORD> tid{0};
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] {
    // Creates the queue before tid is published; in the other order the test could post to a
    // thread that cannot receive yet.
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
    tid = GetCurrentThreadId();
    result = MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  });
  ASSERT_TRUE(vd::wait_until([&] { return tid.load() != 0; }));
  EXPECT_TRUE(PostThreadMessageW(tid, WM_NULL, 0, 0));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
}

// The wake mask picks the kinds of queued input that end a wait: a thread waiting for keyboard
// notifications alone is not woken by the hotkey repeats and other messages queued meanwhile.
TEST_F(Win32Test, MessageWaitWakesOnlyForTheKindsInItsMask) {
  HWND sink = CreateWindowExW(0, u"Message", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  const RAWINPUTDEVICE keyboard{HID_USAGE_PAGE_GENERIC, HID_USAGE_GENERIC_KEYBOARD, RIDEV_INPUTSINK, sink};
  ASSERT_TRUE(RegisterRawInputDevices(&keyboard, 1, sizeof keyboard));
  PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
  PostThreadMessageW(GetCurrentThreadId(), WM_HOTKEY, 1, 0);
  // A posted message and a hotkey are queued, but neither is raw input, so the wait runs out. The
  // next two calls ask for those kinds and return at once.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_RAWINPUT, MWMO_INPUTAVAILABLE), WAIT_TIMEOUT);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_HOTKEY, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_POSTMESSAGE, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0);

  // A key going up elsewhere wakes a thread waiting for keyboard notifications only.
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] {
    HWND own = CreateWindowExW(0, u"Message", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    const RAWINPUTDEVICE mine{HID_USAGE_PAGE_GENERIC, HID_USAGE_GENERIC_KEYBOARD, RIDEV_INPUTSINK, own};
    // A process has one registration per kind of device, so this one replaces that of sink, and
    // keyboard notifications now go to the waiter's window.
    RegisterRawInputDevices(&mine, 1, sizeof mine);
    PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);  // does not count
    result = MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_RAWINPUT, MWMO_INPUTAVAILABLE);
    DestroyWindow(own);
  });
  // Waits until the registered target is no longer sink. A key sent earlier would notify the
  // test's own window, and the waiter, which has no time limit, would never wake.
  ASSERT_TRUE(vd::wait_until([&] {
    RAWINPUTDEVICE current{};
    UINT count = 1;
    return GetRegisteredRawInputDevices(&current, &count, sizeof current) == 1 && current.hwndTarget != sink;
  }));
  // No press came before it: a release alone is a key transition and is reported.
  vd::key_up(VK_F8);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  drain();
}

TEST_F(Win32Test, RawKeyboardInputReachesItsTarget) {
  HWND sink = CreateWindowExW(0, u"Message", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(sink, nullptr);
  EXPECT_TRUE(IsWindow(sink));
  EXPECT_FALSE(IsWindowVisible(sink));
  EXPECT_EQ(FindWindowW(u"Message", nullptr), nullptr);  // message-only windows are not enumerated
  EXPECT_TRUE(vd::windows().empty());
  EXPECT_EQ(GetForegroundWindow(), nullptr);

  const RAWINPUTDEVICE keyboard{HID_USAGE_PAGE_GENERIC, HID_USAGE_GENERIC_KEYBOARD, RIDEV_INPUTSINK, sink};
  struct Refused {
    RAWINPUTDEVICE device;
    UINT size;
    DWORD error;
  };
  // One fault per row: a wrong structure size, RIDEV_INPUTSINK without a target window, an
  // unsupported flag, and RIDEV_REMOVE with a target, which must be null.
  for (const auto& [device, size, error] : std::vector<Refused>{
           {keyboard, sizeof(RAWINPUTDEVICE) + 1, ERROR_INVALID_PARAMETER},
           {{HID_USAGE_PAGE_GENERIC, HID_USAGE_GENERIC_KEYBOARD, RIDEV_INPUTSINK, nullptr}, sizeof(RAWINPUTDEVICE),
            ERROR_INVALID_PARAMETER},
           {{HID_USAGE_PAGE_GENERIC, HID_USAGE_GENERIC_KEYBOARD, 0x8000, sink}, sizeof(RAWINPUTDEVICE),
            ERROR_INVALID_FLAGS},
           {{HID_USAGE_PAGE_GENERIC, HID_USAGE_GENERIC_KEYBOARD, RIDEV_REMOVE, sink}, sizeof(RAWINPUTDEVICE),
            ERROR_INVALID_PARAMETER},
       }) {
    EXPECT_FALSE(RegisterRawInputDevices(&device, 1, size));
    EXPECT_EQ(GetLastError(), error);
  }
  UINT count = 9;
  // Without a buffer the call only reports how many devices are registered. count starts at 9 so
  // that the 0 below shows it was written, and that no refused call left a registration behind.
  EXPECT_EQ(GetRegisteredRawInputDevices(nullptr, &count, sizeof(RAWINPUTDEVICE)), 0u);
  EXPECT_EQ(count, 0u);

  // With RIDEV_INPUTSINK: every key transition in any application, hotkeys included.
  ASSERT_TRUE(RegisterRawInputDevices(&keyboard, 1, sizeof keyboard));
  RAWINPUTDEVICE registered{};
  count = 1;
  ASSERT_EQ(GetRegisteredRawInputDevices(&registered, &count, sizeof registered), 1u);
  EXPECT_EQ(registered.hwndTarget, sink);
  EXPECT_EQ(registered.dwFlags, RIDEV_INPUTSINK);
  // Puts another program in front, so the input below reaches sink while this process is in the
  // background.
  notepad();
  ASSERT_TRUE(RegisterHotKey(nullptr, 7, MOD_CONTROL | MOD_ALT, VK_F8));
  vd::press_chord({VK_CONTROL, VK_MENU, VK_F8});
  vd::release_chord({VK_CONTROL, VK_MENU, VK_F8});
  auto msgs = drain();
  const auto inputs = std::count_if(msgs.begin(), msgs.end(), [&](const MSG& msg) {
    return msg.message == WM_INPUT && msg.hwnd == sink && msg.wParam == RIM_INPUTSINK;
  });
  // Three keys, each pressed and released, make 6 notices. F8 is among them although the hotkey
  // takes it from the foreground window.
  EXPECT_EQ(inputs, 6);
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(), [](const MSG& msg) { return msg.message == WM_HOTKEY; }), 1);

  // Without it: only while a window of this process is the foreground window.
  HWND own = CreateWindowExW(0, u"KvTest", u"Eigenes Fenster", WS_VISIBLE, 0, 0, 100, 100, nullptr, nullptr,
                             nullptr, nullptr);
  const RAWINPUTDEVICE foreground_only{HID_USAGE_PAGE_GENERIC, HID_USAGE_GENERIC_KEYBOARD, 0, own};
  // Takes the place of the registration for sink, so the press of A below, made with another
  // program in front, reaches neither window.
  ASSERT_TRUE(RegisterRawInputDevices(&foreground_only, 1, sizeof foreground_only));
  vd::set_foreground(notepad());
  vd::key_down('A');
  EXPECT_TRUE(drain().empty());
  vd::set_foreground(own);
  vd::key_up('A');
  msgs = drain();
  // Only the release, made with own in front, is reported; the earlier press is not made up for.
  // wParam is RIM_INPUT, as the input came while this process was in the foreground.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].hwnd, own);
  EXPECT_EQ(msgs[0].wParam, RIM_INPUT);

  // RIDEV_REMOVE, and the target's end, stop it.
  const RAWINPUTDEVICE remove{HID_USAGE_PAGE_GENERIC, HID_USAGE_GENERIC_KEYBOARD, RIDEV_REMOVE, nullptr};
  ASSERT_TRUE(RegisterRawInputDevices(&remove, 1, sizeof remove));
  vd::key_down('A');
  vd::key_up('A');
  EXPECT_TRUE(drain().empty());
  ASSERT_TRUE(RegisterRawInputDevices(&keyboard, 1, sizeof keyboard));
  // Destroying the target ends its registration without RIDEV_REMOVE, so no input is sent to a
  // window that is gone.
  ASSERT_TRUE(DestroyWindow(sink));
  EXPECT_EQ(GetRegisteredRawInputDevices(nullptr, &count, sizeof(RAWINPUTDEVICE)), 0u);
  EXPECT_EQ(count, 0u);
}
