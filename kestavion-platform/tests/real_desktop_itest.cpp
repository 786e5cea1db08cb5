// The Win32-shaped calls on the real backend, against a private Xvfb with openbox: other programs'
// windows and the foreground, hotkeys from the keyboard, typing and the clipboard.
#include <gtest/gtest.h>
#include <unistd.h>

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
  INPUT keys[4] = {};
  const WORD vks[4] = {VK_CONTROL, 'V', 'V', VK_CONTROL};
  for (int i = 0; i < 4; ++i) {
    keys[i].type = INPUT_KEYBOARD;
    keys[i].ki.wVk = vks[i];
    keys[i].ki.dwFlags = i < 2 ? 0 : KEYEVENTF_KEYUP;
  }
  EXPECT_EQ(SendInput(4, keys, sizeof(INPUT)), 4u);
  expected += "Eingefügt ✓";
  EXPECT_TRUE(eventually([&] { return notes->received() == expected; })) << notes->received();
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

  ASSERT_EQ(run({"xdotool", "mousemove", "300", "200"}).exit_code, 0);
  POINT p{};
  EXPECT_TRUE(eventually([&] { return GetCursorPos(&p) && p.x == 300 && p.y == 200; }));
}

}  // namespace
