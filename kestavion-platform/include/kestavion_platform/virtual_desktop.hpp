#pragma once
// Driver of the virtual desktop behind kestavion_platform::win32.
//
// One process-wide, thread-safe desktop holds: the keyboard state, hotkey registrations (ours and
// ones held by "other programs"), per-thread message queues, processes with image paths, windows
// (title, class, owner, visibility, minimised, topmost, styles, position, z-order, what they
// received), the foreground window, the clipboard, monitors with DPI, the cursor and WinEvent hooks.
// The program reaches it only through the Win32-shaped calls; tests (and a local control channel)
// act as the user and the rest of the system through the functions below.
//
// Every function takes and returns plain data (numbers, UTF-16 text, small structs; handles travel
// as their integer values, see win32::handle_value), needs no callbacks, and may be called from any
// thread. wait_until() is an in-process convenience over version()/wait_changed().
//
// Typical test:
//   namespace vd = kestavion_platform::virtual_desktop;
//   vd::reset();                                            // clean desktop, one 1920x1080 monitor
//   auto pid = vd::open_process({.image_path = u"C:\\Windows\\notepad.exe"});
//   auto hwnd = vd::open_window({.pid = pid, .title = u"Unbenannt - Editor"});   // becomes foreground
//   vd::press_chord({VK_CONTROL, VK_MENU, VK_F8});          // fires WM_HOTKEY if registered
//   vd::release_chord({VK_CONTROL, VK_MENU, VK_F8});
//   EXPECT_EQ(vd::received_text(hwnd), u"Hallo");           // typed (KEYEVENTF_UNICODE) or pasted
//   vd::fail("SetForegroundWindow", ERROR_ACCESS_DENIED);   // next call fails with that last error
//
// Keyboard rules (as on Windows):
//   - key_down of the generic VK_SHIFT/VK_CONTROL/VK_MENU presses the left key; the generic code
//     reads as down while either side is down. key_down of a key already down is an auto-repeat.
//   - A key going down (user or SendInput) whose exact modifier state (Alt, Ctrl, Shift, Win) and
//     code match a registration posts WM_HOTKEY (wParam = id, lParam = MAKELPARAM(modifiers, vk)) to
//     the owner's queue and is swallowed; auto-repeats of a MOD_NOREPEAT registration post nothing.
//     A chord held by another program is swallowed without a message.
//   - Otherwise the key goes to the foreground window: KEYEVENTF_UNICODE key-downs append their
//     UTF-16 unit to its typed text; V going down with Ctrl down and Alt and Win up pastes the
//     clipboard's CF_UNICODETEXT; other keys are recorded as key events. With no foreground window
//     the input is lost.
//
// Windows and focus: the foreground changes through set_foreground(), open_window(), a successful
// SetForegroundWindow, or SetWindowPos without SWP_NOACTIVATE on a visible window lacking
// WS_EX_NOACTIVATE; each change raises EVENT_SYSTEM_FOREGROUND for matching hooks, delivered on the
// hook's thread at its next PeekMessageW/GetMessageW. ShowWindow never activates.
//
// Reaching a thread of the program: find_hotkey(id)->thread_id for a thread holding a hotkey,
// find_thread(name) for any thread with a queue (named with pthread_setname_np), then
// PostThreadMessageW(tid, WM_QUIT, 0, 0) to end its loop or sync_thread(tid) to wait for a pass.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestavion_platform/win32.hpp"

namespace kestavion_platform::virtual_desktop {

using win32::DWORD;
using win32::HMONITOR;
using win32::HWND;
using win32::LONG_PTR;
using win32::POINT;
using win32::RECT;
using win32::UINT;

// ---- lifecycle ----------------------------------------------------------------------------------

// Back to a clean desktop: no windows, processes other than our own, keys down, hotkeys, hooks,
// clipboard content, failures or logs; one primary monitor (0,0)-(1920,1080) at 96 DPI, the cursor at
// (960, 540). Queues of running threads stay (their messages are dropped), so that threads left
// over from an earlier test keep working.
void reset();

// A counter that grows with every change a test may wait for (keys, hotkeys, windows, foreground,
// received text, clipboard, hooks, queues taken from, threads starting or ending).
std::uint64_t version();
// Waits until version() differs from `seen` or the time-out passes; true when it changed.
bool wait_changed(std::uint64_t seen, std::chrono::milliseconds timeout);

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto seen = version();
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Desktop changes wake the wait at once; the slice bounds the delay for predicates that also
    // read state outside the desktop.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    wait_changed(seen, std::min(left + std::chrono::milliseconds(1), std::chrono::milliseconds(20)));
  }
}

// ---- keyboard -----------------------------------------------------------------------------------

void key_down(UINT vk);
void key_up(UINT vk);
void tap(UINT vk);                                 // down, then up
void press_chord(const std::vector<UINT>& vks);    // key_down in the given order
void release_chord(const std::vector<UINT>& vks);  // key_up in reverse order
void release_all_keys();
bool is_key_down(UINT vk);                          // generic codes: either side
// The user typing text: one KEYEVENTF_UNICODE down/up pair per UTF-16 unit (not in sent_inputs()).
void type_text(std::u16string_view text);

// ---- hotkeys ------------------------------------------------------------------------------------

struct HotkeyRegistration {
  DWORD thread_id = 0;  // owning thread (0 for another program's)
  HWND hwnd = nullptr;  // window it was registered for, null for a thread hotkey
  int id = 0;
  UINT modifiers = 0;   // as registered, MOD_NOREPEAT included
  UINT vk = 0;
  bool foreign = false;
};

// Registers a chord as held by another program: our RegisterHotKey of it fails with 1409.
void register_foreign_hotkey(UINT modifiers, UINT vk);
bool unregister_foreign_hotkey(UINT modifiers, UINT vk);
std::vector<HotkeyRegistration> hotkeys();
// Our registration with this id (the first one when several threads use it).
std::optional<HotkeyRegistration> find_hotkey(int id);

// ---- threads and their message queues -----------------------------------------------------------

struct ThreadInfo {
  DWORD thread_id = 0;
  std::string name;            // the thread's name when its queue was created
  std::size_t queued = 0;      // messages waiting
  std::uint64_t taken = 0;     // messages removed by PeekMessageW/GetMessageW
  std::uint64_t dispatched = 0;
};

std::vector<ThreadInfo> threads();  // threads of this process that have a queue
std::optional<DWORD> find_thread(std::string_view name);
// Waits until a pass of the thread's message loop that began after this call has taken a message:
// posts a WM_NULL, waits until it is taken, then does so again. Whatever the loop does before its
// PeekMessageW (commands, key polling) has then seen the desktop as it was at the call. False on
// time-out or when the thread ends.
bool sync_thread(DWORD thread_id, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// ---- processes and windows ----------------------------------------------------------------------

struct ProcessOptions {
  std::u16string image_path;      // Win32 path form, e.g. u"C:\\Program Files\\App\\app.exe"
  bool protected_process = false;  // OpenProcess fails with ERROR_ACCESS_DENIED
};
DWORD open_process(const ProcessOptions& options);
void end_process(DWORD pid);  // closes its windows and its open handles stop resolving
void set_process_image(DWORD pid, std::u16string image_path);
std::size_t open_process_handles();  // OpenProcess handles not yet closed
DWORD own_process_id();       // the process the program runs in (GetCurrentProcessId)

struct WindowOptions {
  DWORD pid = 0;                 // owning process (0: a window without process id)
  DWORD thread_id = 0;           // 0: a new thread id of that process
  std::u16string title;
  std::u16string class_name;
  RECT rect{100, 100, 900, 700};
  bool visible = true;
  bool iconic = false;
  bool foreground = true;        // becomes the foreground window (raises EVENT_SYSTEM_FOREGROUND)
};
HWND open_window(const WindowOptions& options);
// Closing the foreground window brings the next visible, non-minimised window forward.
void close_window(HWND hwnd);
void set_title(HWND hwnd, std::u16string title);
void set_iconic(HWND hwnd, bool iconic);
// The user bringing a window forward (null: no foreground window). Raises EVENT_SYSTEM_FOREGROUND.
void set_foreground(HWND hwnd);
HWND foreground();

struct WindowInfo {
  HWND hwnd = nullptr;
  DWORD pid = 0;
  DWORD thread_id = 0;
  std::u16string title;
  std::u16string class_name;
  bool visible = false;
  bool iconic = false;
  bool topmost = false;
  LONG_PTR style = 0;
  LONG_PTR ex_style = 0;
  RECT rect{};
  std::uint32_t show_window_calls = 0;
  std::uint32_t bring_to_top_calls = 0;
  std::uint32_t set_window_pos_calls = 0;
  int last_show_command = -1;
};
std::optional<WindowInfo> window(HWND hwnd);  // nothing once the window is closed
std::vector<WindowInfo> windows();            // z-order, topmost group first

// What a window received, in order. Consecutive typed units form one Typed item.
struct ReceivedItem {
  enum class Kind { Typed, Pasted, Key };
  Kind kind = Kind::Typed;
  std::u16string text;  // Typed, Pasted
  UINT vk = 0;          // Key
  bool down = false;    // Key
  std::chrono::steady_clock::time_point at;  // when it arrived (typed text: its first unit)
};
std::vector<ReceivedItem> received(HWND hwnd);
std::u16string received_text(HWND hwnd);  // typed and pasted text joined in order
void clear_received(HWND hwnd);

// ---- clipboard ----------------------------------------------------------------------------------

void set_clipboard_text(std::u16string text);              // replaces all content
void set_clipboard_data(UINT format, std::u16string data);  // replaces all content, e.g. CF_DIB
void clear_clipboard();
std::optional<std::u16string> clipboard_text();
std::vector<UINT> clipboard_formats();
// Another program holds the clipboard open: OpenClipboard fails with ERROR_ACCESS_DENIED.
void set_clipboard_busy(bool busy);

// ---- SendInput log ------------------------------------------------------------------------------

struct InputRecord {
  DWORD type = 0;
  UINT vk = 0;
  UINT scan = 0;
  DWORD flags = 0;
};
std::vector<InputRecord> sent_inputs();  // every event SendInput inserted, in order
void clear_sent_inputs();

// ---- monitors and cursor ------------------------------------------------------------------------

struct MonitorOptions {
  RECT rect{0, 0, 1920, 1080};
  std::optional<RECT> work;  // default: rect minus a 48-pixel taskbar at the bottom
  UINT dpi = 96;
  bool primary = false;      // the first monitor added after clear_monitors() is primary
};
HMONITOR add_monitor(const MonitorOptions& options);
void clear_monitors();
void set_cursor_pos(std::optional<POINT> pos);  // nothing: GetCursorPos fails

// ---- WinEvent hooks -----------------------------------------------------------------------------

struct HookInfo {
  std::uint64_t handle = 0;
  DWORD event_min = 0;
  DWORD event_max = 0;
  DWORD process_id = 0;
  DWORD thread_id = 0;  // filter
  DWORD flags = 0;
  DWORD owner_thread_id = 0;
  std::uint64_t delivered = 0;  // callbacks run so far
};
std::vector<HookInfo> hooks();

// ---- failures and counters ----------------------------------------------------------------------

// The next `times` calls of the named Win32 function (e.g. "SetForegroundWindow", "OpenClipboard",
// "GetWindowTextW", "RegisterHotKey") fail with `error` as the last-error code; times < 0 keeps
// failing until clear_failures(). Unknown names are ignored.
void fail(std::string_view call, DWORD error, int times = 1);
void clear_failures();
// The next `times` SendInput calls insert only the first `inserted` events (times < 0: until
// cleared) and set `error` as the last-error code when they insert fewer than asked.
void limit_send_input(UINT inserted, int times = 1, DWORD error = 0);
// How often a Win32 function was called since reset().
std::uint64_t call_count(std::string_view call);

}  // namespace kestavion_platform::virtual_desktop
