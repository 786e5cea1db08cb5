// The Win32-shaped calls on the real backend, against a private Xvfb with openbox: other programs'
// windows and the foreground, hotkeys from the keyboard, typing and the clipboard.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "kestavion_base/utf.hpp"
#include "kestavion_platform/backend.hpp"
#include "kestavion_platform/hotkey_pause.hpp"
#include "kestavion_platform/win32.hpp"
#include "kestavion_platform/win32_error.hpp"
#include "kestavion_testing/real_desktop.hpp"
#include "kestavion_testing/temp_dir.hpp"

using namespace kestavion_platform::win32;
using namespace kestavion_testing::real_desktop;
using namespace std::chrono_literals;
namespace backend = kestavion_platform::backend;
namespace utf = kestavion_base::utf;

namespace {

const bool kOnPrivateDisplay = rerun_on_private_display();

class RealDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kOnPrivateDisplay) << "no private X display (scripts/with-xvfb.sh)";
    auto used = backend::use_real_desktop();
    ASSERT_TRUE(used) << used.error();
  }

  // The foreground window once it belongs to this process id.
  static HWND foreground_of(pid_t pid) {
    HWND found = nullptr;
    eventually([&] {
      DWORD owner = 0;
      found = GetForegroundWindow();
      return found && GetWindowThreadProcessId(found, &owner) && owner == static_cast<DWORD>(pid);
    });
    return found;
  }

  static std::u16string title_of(HWND hwnd) {
    std::u16string title(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, u'\0');
    title.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, title.data(), static_cast<int>(title.size()))));
    return title;
  }

  static UINT type(std::u16string_view text) {
    std::vector<INPUT> inputs;
    for (const char16_t unit : text) {
      for (const DWORD flags : {KEYEVENTF_UNICODE, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP}) {
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wScan = unit;
        in.ki.dwFlags = flags;
        inputs.push_back(in);
      }
    }
    return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  }

  // Ctrl+V as the paste sends it.
  static UINT send_ctrl_v() {
    INPUT keys[4] = {};
    const WORD vks[4] = {VK_CONTROL, 'V', 'V', VK_CONTROL};
    for (int i = 0; i < 4; ++i) {
      keys[i].type = INPUT_KEYBOARD;
      keys[i].ki.wVk = vks[i];
      keys[i].ki.dwFlags = i < 2 ? 0 : KEYEVENTF_KEYUP;
    }
    return SendInput(4, keys, sizeof(INPUT));
  }

  static void set_clipboard(std::u16string_view text) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EXPECT_TRUE(EmptyClipboard());
    EXPECT_NE(SetClipboardData(CF_UNICODETEXT, text), nullptr) << last_error_text();
    EXPECT_TRUE(CloseClipboard());
  }

  static std::optional<std::u16string> clipboard() {
    if (!OpenClipboard(nullptr)) return std::nullopt;
    std::optional<std::u16string> text;
    if (IsClipboardFormatAvailable(CF_UNICODETEXT)) text = GetClipboardData(CF_UNICODETEXT);
    CloseClipboard();
    return text;
  }

  // The next message of a kind for this thread, within the time.
  static std::optional<MSG> next_message(UINT kind, DWORD wake, std::chrono::milliseconds within = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    MSG msg{};
    while (!PeekMessageW(&msg, nullptr, kind, kind, PM_REMOVE)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), wake, MWMO_INPUTAVAILABLE);
    }
    return msg;
  }

  kestavion_testing::TempDir dir{"kv-real-desktop"};
};

std::vector<HWND> g_foreground_events;
void on_foreground(HWINEVENTHOOK, DWORD event, HWND hwnd, LONG, LONG, DWORD, DWORD) {
  if (event == EVENT_SYSTEM_FOREGROUND) g_foreground_events.push_back(hwnd);
}

// Another program's window as the foreground: its process and executable, its title as shown text
// (a control character taken out), activation, the foreground hook, and a window that names this
// process as its owner, which is no target at all.
TEST_F(RealDesktopTest, OtherProgramsWindowsAndTheForeground) {
  PeekMessageW(nullptr, nullptr, 0, 0, PM_NOREMOVE);
  ASSERT_NE(SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr, &on_foreground, 0, 0,
                            WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS),
            nullptr);
  auto notes = TestWindow::open(dir.path(), "Grüße\x07 – Notizen");
  ASSERT_TRUE(notes);
  const HWND hwnd = foreground_of(notes->pid());
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(title_of(hwnd), u"Grüße – Notizen");
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_TRUE(IsWindowVisible(hwnd));
  EXPECT_FALSE(IsIconic(hwnd));

  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_NE(process, nullptr) << last_error_text();
  WCHAR path[MAX_PATH];
  DWORD size = MAX_PATH;
  ASSERT_TRUE(QueryFullProcessImageNameW(process, 0, path, &size));
  EXPECT_EQ(utf::utf16_to_utf8_lossy(std::u16string_view(path, size)), TestWindow::executable().string());
  EXPECT_TRUE(CloseHandle(process));
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0x3FFFFFFF), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // A second window comes forward (the hook hears of it); the first is activated again.
  auto other = TestWindow::open(dir.path(), "Zweites Fenster");
  ASSERT_TRUE(other);
  const HWND second = foreground_of(other->pid());
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(eventually([&] {
    PeekMessageW(nullptr, nullptr, 0, 0, PM_NOREMOVE);
    return !g_foreground_events.empty() && g_foreground_events.back() == second;
  }));
  EXPECT_TRUE(SetForegroundWindow(hwnd));
  EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == hwnd; }));

  // A window of this process is no target: not the foreground window, and nothing is typed into it.
  auto own = TestWindow::open(dir.path(), "Eigenes Fenster", getpid());
  ASSERT_TRUE(own);
  EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == nullptr; }));
  EXPECT_EQ(type(u"x"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  notes.reset();
  EXPECT_TRUE(eventually([&] { return !IsWindow(hwnd); }));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_TRUE(own->received().empty());
}

// Umlauts, ß, a dash and an emoji on a US keyboard map, three times in a row: every character
// arrives in an ordinary client, also those typed through a temporary key code. Then the CLIPBOARD:
// ours read by xclip, xclip's read by us, and a paste with Ctrl+V.
TEST_F(RealDesktopTest, TypingAndTheClipboard) {
  auto notes = TestWindow::open(dir.path(), "Notizen");
  ASSERT_TRUE(notes);
  ASSERT_NE(foreground_of(notes->pid()), nullptr);
  const std::u16string text = u"Schöne Grüße, Ärger – 😀! (ß)\n";
  std::string expected;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(type(text), text.size() * 2);
    expected += utf::utf16_to_utf8_lossy(text);
  }
  EXPECT_TRUE(eventually([&] { return notes->received() == expected; })) << notes->received();

  set_clipboard(u"Zwischenablage: Grüße 😀");
  EXPECT_EQ(run({"xclip", "-o", "-selection", "clipboard"}).out, "Zwischenablage: Grüße 😀");

  const DWORD before = GetClipboardSequenceNumber();
  ASSERT_EQ(run({"sh", "-c", "printf 'Von xclip: Köln' | xclip -i -selection clipboard"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return GetClipboardSequenceNumber() != before; }));
  EXPECT_EQ(clipboard(), u"Von xclip: Köln");

  set_clipboard(u"Eingefügt ✓");
  EXPECT_EQ(send_ctrl_v(), 4u);
  expected += "Eingefügt ✓";
  EXPECT_TRUE(eventually([&] { return notes->received() == expected; })) << notes->received();
}

// More distinct characters the key map lacks than it has unused key codes (19 on Xvfb's US map): each
// code is taken for another character only once the server has delivered its earlier presses, so
// the text arrives whole (only slower), not looked up in a later map.
TEST_F(RealDesktopTest, MoreMissingCharactersThanUnusedKeyCodesArriveWhole) {
  auto notes = TestWindow::open(dir.path(), "Gedicht");
  ASSERT_TRUE(notes);
  ASSERT_NE(foreground_of(notes->pid()), nullptr);
  const std::u16string text = u"春眠不覺曉，處處聞啼鳥。夜來風雨聲，花落知多少。床前明月光，疑是地上霜。舉頭望明月，低頭思故鄉。";
  ASSERT_LT(unused_key_codes().size(), 40u);
  EXPECT_EQ(type(text), text.size() * 2);
  const std::string expected = utf::utf16_to_utf8_lossy(text);
  EXPECT_TRUE(eventually([&] { return notes->received() == expected; })) << notes->received();
}

// A typing that starts just before the previous typing's key codes are given back (5 s after their
// last use) and waits for a held key until after that moment: every character it looks up on a
// borrowed code is typed on a code that has its symbol.
TEST_F(RealDesktopTest, TypingWhileBorrowedKeyCodesAreGivenBack) {
  auto notes = TestWindow::open(dir.path(), "Notizen");
  ASSERT_TRUE(notes);
  ASSERT_NE(foreground_of(notes->pid()), nullptr);
  const std::u16string first = u"Grüße, ";
  ASSERT_EQ(type(first), first.size() * 2);
  const auto typed = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(typed + 4600ms);
  ASSERT_EQ(run({"xdotool", "keydown", "shift"}).exit_code, 0);
  const std::u16string second = u"Schöne Grüße";
  auto typing = std::async(std::launch::async, [&] { return type(second); });
  std::this_thread::sleep_until(typed + 5400ms);
  ASSERT_EQ(run({"xdotool", "keyup", "shift"}).exit_code, 0);
  EXPECT_EQ(typing.get(), second.size() * 2);
  const std::string expected = "Grüße, Schöne Grüße";
  EXPECT_TRUE(eventually([&] { return notes->received() == expected; })) << notes->received();
}

// Keys go out only while the user holds none: typing waits for a held Ctrl, the paste's Ctrl+V for
// the paste-last chord Ctrl+Alt+V (whose grab must not see its own chord again), and after a bound a
// held key refuses the typing instead of turning it into shortcuts.
TEST_F(RealDesktopTest, KeysWaitUntilTheUserLetsGo) {
  auto notes = TestWindow::open(dir.path(), "Notizen");
  ASSERT_TRUE(notes);
  ASSERT_NE(foreground_of(notes->pid()), nullptr);

  ASSERT_EQ(run({"xdotool", "keydown", "ctrl"}).exit_code, 0);
  const std::u16string text = u"Notiz: wq";
  auto typing = std::async(std::launch::async, [&] { return type(text); });
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(run({"xdotool", "keyup", "ctrl"}).exit_code, 0);
  EXPECT_EQ(typing.get(), text.size() * 2);
  std::string expected = "Notiz: wq";
  EXPECT_TRUE(eventually([&] { return notes->received() == expected; })) << notes->received();

  ASSERT_TRUE(RegisterHotKey(nullptr, 9, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, 'V')) << last_error_text();
  set_clipboard(u" eingefügt");
  ASSERT_EQ(run({"xdotool", "keydown", "ctrl+alt+v"}).exit_code, 0);
  ASSERT_TRUE(next_message(WM_HOTKEY, QS_HOTKEY));
  auto paste = std::async(std::launch::async, [] { return send_ctrl_v(); });
  std::this_thread::sleep_for(600ms);
  ASSERT_EQ(run({"xdotool", "keyup", "ctrl+alt+v"}).exit_code, 0);
  EXPECT_EQ(paste.get(), 4u);
  expected += " eingefügt";
  EXPECT_TRUE(eventually([&] { return notes->received() == expected; })) << notes->received();
  EXPECT_FALSE(next_message(WM_HOTKEY, QS_HOTKEY, 300ms));  // the chord fired once

  ASSERT_EQ(run({"xdotool", "keydown", "super"}).exit_code, 0);
  SetLastError(0);
  EXPECT_EQ(type(u"l"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  ASSERT_EQ(run({"xdotool", "keyup", "super"}).exit_code, 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(notes->received(), expected);
}

// A character the key map lacks while no key code is free to borrow (another program has taken them
// all): the text is refused before its first key, not typed in half.
TEST_F(RealDesktopTest, ATextWithACharacterThatCannotBeTypedIsRefusedWhole) {
  for (const int code : unused_key_codes()) {
    ASSERT_EQ(run({"xmodmap", "-e", "keycode " + std::to_string(code) + " = F35"}).exit_code, 0);
  }
  ASSERT_TRUE(unused_key_codes().empty());
  auto notes = TestWindow::open(dir.path(), "Notizen");
  ASSERT_TRUE(notes);
  ASSERT_NE(foreground_of(notes->pid()), nullptr);
  SetLastError(0);
  EXPECT_EQ(type(u"Preis: 5 €"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(type(u"Preis: 5 Euro"), 26u);
  EXPECT_TRUE(eventually([&] { return notes->received() == "Preis: 5 Euro"; })) << notes->received();
}

// At the end of the process the key codes typing borrowed go back to the X server's map at once (the
// next start would otherwise find none free), and nothing is borrowed afterwards.
TEST_F(RealDesktopTest, ShutdownGivesBackTheBorrowedKeyCodes) {
  auto notes = TestWindow::open(dir.path(), "Notizen");
  ASSERT_TRUE(notes);
  ASSERT_NE(foreground_of(notes->pid()), nullptr);
  const auto unused = unused_key_codes();
  ASSERT_EQ(type(u"5 € für Öl"), 20u);
  EXPECT_TRUE(eventually([&] { return notes->received() == "5 € für Öl"; })) << notes->received();
  EXPECT_EQ(unused_key_codes().size(), unused.size() - 3);
  backend::shutdown();
  EXPECT_EQ(unused_key_codes(), unused);
  EXPECT_EQ(type(u"ß"), 0u);
  EXPECT_EQ(unused_key_codes(), unused);
}

// An owner that holds only an image and answers every form with its bytes: no text is read from it.
// An owner that never answers delays the reading only for a moment.
TEST_F(RealDesktopTest, TheClipboardReadsTextOnly) {
  const auto png = dir.path() / "bild.png";
  std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) << "Bilddaten";
  DWORD before = GetClipboardSequenceNumber();
  ASSERT_EQ(run({"xclip", "-selection", "clipboard", "-t", "image/png", "-i", png.string()}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return GetClipboardSequenceNumber() != before; }));
  EXPECT_EQ(clipboard(), std::nullopt);

  before = GetClipboardSequenceNumber();
  Child owner({"sh", "-c", "printf 'Schweigsam' | xclip -quiet -selection clipboard -i"}, {}, dir.path() / "xclip.log");
  ASSERT_TRUE(eventually([&] { return GetClipboardSequenceNumber() != before; }));
  EXPECT_EQ(clipboard(), u"Schweigsam");
  ASSERT_EQ(::kill(-owner.pid(), SIGSTOP), 0);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(clipboard(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  ::kill(-owner.pid(), SIGCONT);
}

// A chord as a passive grab: its message reaches the registering thread, also with Num Lock and
// Caps Lock on; a chord another program holds is refused as on Windows; key states and raw key
// input come from the real keyboard. (Not Ctrl + Alt + F-keys: X switches consoles with those.)
TEST_F(RealDesktopTest, HotkeysKeyStateAndKeyInput) {
  ASSERT_TRUE(RegisterHotKey(nullptr, 7, MOD_CONTROL | MOD_SHIFT, VK_F8)) << last_error_text();
  for (const char* lock : {"", "Num_Lock", "Caps_Lock"}) {
    if (*lock) {
      ASSERT_EQ(run({"xdotool", "key", lock}).exit_code, 0);
    }
    ASSERT_EQ(run({"xdotool", "key", "ctrl+shift+F8"}).exit_code, 0);
    const auto msg = next_message(WM_HOTKEY, QS_HOTKEY);
    ASSERT_TRUE(msg) << lock;
    EXPECT_EQ(msg->wParam, 7u);
    EXPECT_EQ(msg->lParam, MAKELPARAM(MOD_CONTROL | MOD_SHIFT, VK_F8));
  }
  ASSERT_TRUE(UnregisterHotKey(nullptr, 7));
  ASSERT_EQ(run({"xdotool", "key", "ctrl+shift+F8"}).exit_code, 0);
  EXPECT_FALSE(next_message(WM_HOTKEY, QS_HOTKEY, 300ms));

  auto holder = TestWindow::grab(dir.path(), "ctrl+alt+k");
  ASSERT_TRUE(holder);
  EXPECT_FALSE(RegisterHotKey(nullptr, 8, MOD_CONTROL | MOD_ALT, 'K'));
  EXPECT_EQ(last_error_text(), "Die Zugriffstaste ist bereits registriert. (0x80070581)");
  EXPECT_TRUE(RegisterHotKey(nullptr, 8, MOD_CONTROL | MOD_WIN, 'K'));

  ASSERT_EQ(run({"xdotool", "keydown", "super"}).exit_code, 0);
  EXPECT_TRUE(eventually([] { return (GetAsyncKeyState(VK_LWIN) & 0x8000) != 0; }));
  EXPECT_EQ(GetAsyncKeyState(VK_RWIN) & 0x8000, 0);
  ASSERT_EQ(run({"xdotool", "keyup", "super"}).exit_code, 0);
  EXPECT_TRUE(eventually([] { return (GetAsyncKeyState(VK_LWIN) & 0x8000) == 0; }));

  const HWND sink = CreateWindowExW(0, u"Message", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  const RAWINPUTDEVICE keyboard{HID_USAGE_PAGE_GENERIC, HID_USAGE_GENERIC_KEYBOARD, RIDEV_INPUTSINK, sink};
  ASSERT_TRUE(RegisterRawInputDevices(&keyboard, 1, sizeof keyboard));
  ASSERT_EQ(run({"xdotool", "key", "a"}).exit_code, 0);
  EXPECT_TRUE(next_message(WM_INPUT, QS_RAWINPUT));
}

// Paused, the grab of a registered chord (Shift + a letter, which the client types) is released: the
// chord reaches the focused client and fires nothing; at the end of the pause it is grabbed again. A chord registered during the pause is
// checked against the other programs' grabs but taken only afterwards.
TEST_F(RealDesktopTest, PausedHotkeysReleaseTheirGrabs) {
  auto notes = TestWindow::open(dir.path(), "Notizen");
  ASSERT_TRUE(notes);
  ASSERT_TRUE(RegisterHotKey(nullptr, 9, MOD_SHIFT, 'K')) << last_error_text();
  auto holder = TestWindow::grab(dir.path(), "shift+j");
  ASSERT_TRUE(holder);

  kestavion_platform::hotkey_pause::set(true);
  ASSERT_EQ(run({"xdotool", "key", "shift+k"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return notes->received() == "K"; })) << notes->received();
  EXPECT_FALSE(next_message(WM_HOTKEY, QS_HOTKEY, 300ms));
  EXPECT_FALSE(RegisterHotKey(nullptr, 10, MOD_SHIFT, 'J'));
  EXPECT_EQ(GetLastError(), ERROR_HOTKEY_ALREADY_REGISTERED);
  ASSERT_TRUE(RegisterHotKey(nullptr, 11, MOD_SHIFT, 'L')) << last_error_text();
  ASSERT_EQ(run({"xdotool", "key", "shift+l"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return notes->received() == "KL"; })) << notes->received();

  kestavion_platform::hotkey_pause::set(false);
  for (const auto& [chord, id] : {std::pair{"shift+k", 9u}, std::pair{"shift+l", 11u}}) {
    ASSERT_EQ(run({"xdotool", "key", chord}).exit_code, 0);
    const auto msg = next_message(WM_HOTKEY, QS_HOTKEY);
    ASSERT_TRUE(msg) << chord;
    EXPECT_EQ(msg->wParam, id);
  }
  EXPECT_EQ(notes->received(), "KL");
  EXPECT_TRUE(UnregisterHotKey(nullptr, 9));
  EXPECT_TRUE(UnregisterHotKey(nullptr, 11));
}

// Monitors from XRandR, the scaling the desktop sets (Xft.dpi) as the effective DPI, the pointer.
TEST_F(RealDesktopTest, MonitorsAndThePointer) {
  const HMONITOR monitor = MonitorFromPoint({10, 10}, MONITOR_DEFAULTTONULL);
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(MonitorFromPoint({-5000, -5000}, MONITOR_DEFAULTTONULL), nullptr);
  EXPECT_EQ(MonitorFromPoint({-5000, -5000}, MONITOR_DEFAULTTOPRIMARY), monitor);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetMonitorInfoW(monitor, &info));
  EXPECT_EQ(info.rcMonitor.right - info.rcMonitor.left, 1920);
  EXPECT_EQ(info.rcMonitor.bottom - info.rcMonitor.top, 1080);
  EXPECT_EQ(info.dwFlags, MONITORINFOF_PRIMARY);
  UINT x = 0, y = 0;
  ASSERT_EQ(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y), S_OK);
  EXPECT_EQ(x, 96u);
  ASSERT_EQ(run({"sh", "-c", "echo 'Xft.dpi: 144' | xrdb -merge"}).exit_code, 0);
  ASSERT_EQ(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y), S_OK);
  EXPECT_EQ(x, 144u);

  // A work area another program set far off the screen (its sum beyond 32 bits) leaves the monitor whole.
  ASSERT_EQ(run({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "2147483000,0,2147483000,100"}).exit_code, 0);
  ASSERT_TRUE(GetMonitorInfoW(monitor, &info));
  EXPECT_EQ(info.rcWork.right - info.rcWork.left, 1920);
  EXPECT_EQ(info.rcWork.bottom - info.rcWork.top, 1080);

  ASSERT_EQ(run({"xdotool", "mousemove", "300", "200"}).exit_code, 0);
  POINT p{};
  EXPECT_TRUE(eventually([&] { return GetCursorPos(&p) && p.x == 300 && p.y == 200; }));
}

}  // namespace
