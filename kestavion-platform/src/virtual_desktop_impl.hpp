#pragma once
// State of the virtual desktop shared by the Win32 calls (win32_*.cpp) and the driver
// (virtual_desktop.cpp). Lock order: Desktop::m before ThreadQueue::m; the version lock last.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestavion_platform/virtual_desktop.hpp"
#include "kestavion_platform/win32.hpp"

namespace kestavion_platform::vdesk {

using namespace kestavion_platform::win32;
namespace vd = kestavion_platform::virtual_desktop;

#define KV_WIN32_CALLS(X)                                                                           \
  X(FormatMessageW) X(OpenProcess) X(QueryFullProcessImageNameW) X(CloseHandle) X(PeekMessageW)     \
  X(GetMessageW) X(PostThreadMessageW) X(MsgWaitForMultipleObjectsEx) X(PostMessageW)               \
  X(PostQuitMessage) X(TranslateMessage) X(DispatchMessageW) X(RegisterHotKey) X(UnregisterHotKey)  \
  X(GetAsyncKeyState) X(GetKeyState) X(SendInput) X(OpenClipboard) X(CloseClipboard)                \
  X(EmptyClipboard) X(SetClipboardData) X(GetClipboardData) X(IsClipboardFormatAvailable)           \
  X(GetClipboardSequenceNumber) X(CreateWindowExW) X(DestroyWindow) X(FindWindowW)                  \
  X(GetForegroundWindow) X(SetForegroundWindow) X(IsWindow) X(IsIconic) X(IsWindowVisible)          \
  X(ShowWindow) X(BringWindowToTop) X(GetWindowThreadProcessId) X(GetWindowTextLengthW)             \
  X(GetWindowTextW) X(SetWindowTextW) X(GetWindowLongPtrW) X(SetWindowLongPtrW) X(SetWindowPos)     \
  X(GetWindowRect) X(SetWinEventHook) X(UnhookWinEvent) X(MonitorFromPoint) X(GetMonitorInfoW)      \
  X(GetDpiForMonitor) X(GetCursorPos) X(LoadLibraryW) X(GetProcAddress) X(FreeLibrary)              \
  X(RegisterRawInputDevices) X(GetRegisteredRawInputDevices)

enum class Call : int {
#define KV_ENUM(name) name,
  KV_WIN32_CALLS(KV_ENUM)
#undef KV_ENUM
      Count
};
inline constexpr std::size_t kCallCount = static_cast<std::size_t>(Call::Count);
std::optional<Call> call_from_name(std::string_view name);

struct PendingHook {
  WINEVENTPROC proc = nullptr;
  std::uint64_t hook = 0;
  DWORD event = 0;
  std::uint64_t hwnd = 0;
  DWORD event_thread = 0;
  DWORD time = 0;
};

struct ThreadQueue {
  DWORD tid = 0;
  std::string name;
  std::mutex m;
  std::condition_variable cv;
  std::deque<MSG> messages;
  std::deque<PendingHook> hooks;
  std::atomic<std::size_t> pending{0};  // messages + hooks, read without the lock
  std::atomic<std::uint64_t> taken{0};
  std::atomic<std::uint64_t> dispatched{0};
  bool alive = true;
};

struct Window {
  std::uint64_t id = 0;
  DWORD pid = 0;
  DWORD tid = 0;
  std::u16string title;
  std::u16string class_name;
  bool visible = true;
  bool message_only = false;
  bool iconic = false;
  bool topmost = false;
  LONG_PTR style = 0;
  LONG_PTR ex_style = 0;
  RECT rect{};
  std::uint32_t show_window_calls = 0;
  std::uint32_t bring_to_top_calls = 0;
  std::uint32_t set_window_pos_calls = 0;
  int last_show_command = -1;
  std::vector<vd::ReceivedItem> received;
};

struct Process {
  DWORD pid = 0;
  std::u16string image_path;
  bool protected_process = false;
  bool alive = true;
};

struct Registration {
  DWORD tid = 0;
  std::uint64_t hwnd = 0;
  int id = 0;
  UINT modifiers = 0;
  UINT vk = 0;
  bool foreign = false;
  std::uint64_t grab = 0;  // the real desktop's key grab (0 on the virtual desktop)
};

struct Monitor {
  std::uint64_t id = 0;
  RECT rect{};
  RECT work{};
  UINT dpi = 96;
  bool primary = false;
};

struct Hook {
  std::uint64_t id = 0;
  DWORD event_min = 0;
  DWORD event_max = 0;
  WINEVENTPROC proc = nullptr;
  DWORD process_id = 0;
  DWORD thread_id = 0;
  DWORD flags = 0;
  DWORD owner_tid = 0;
  std::uint64_t delivered = 0;
};

struct Failure {
  DWORD error = 0;
  int times = 0;  // < 0: until cleared
};

struct SendInputLimit {
  UINT inserted = 0;
  int times = 0;
  DWORD error = 0;
};

inline constexpr std::uint8_t kKeyDown = 1;
inline constexpr std::uint8_t kKeyPressedSince = 2;

class Desktop {
 public:
  Desktop();

  // Counts the call and, when a failure is armed for it, consumes one and returns its error.
  std::optional<DWORD> enter(Call c);
  void bump();  // version change, wakes wait_changed()

  // The calling thread's queue, created on first use; it lives as long as the thread.
  ThreadQueue* own_queue();
  void thread_ended(DWORD tid);

  // --- everything below is guarded by m ---
  std::mutex m;

  void reset_locked();
  Window* window_locked(HWND h);
  Window* window_locked(std::uint64_t id);
  std::uint64_t new_handle() { return next_handle_ += 4; }
  DWORD new_id() { return next_id_.fetch_add(4); }
  // Key transition from the user or SendInput. Handles hotkeys, text and paste into the foreground.
  void key_event_locked(UINT vk, bool down, bool extended);
  void unicode_event_locked(char16_t unit, bool down);
  void set_foreground_locked(std::uint64_t id);
  void raise_locked(std::uint64_t id);  // front of its z-order group
  void close_window_locked(std::uint64_t id);
  bool post_locked(DWORD tid, const MSG& msg);  // false when the thread has no queue
  UINT modifiers_locked() const;
  void append_received_locked(Window& w, vd::ReceivedItem::Kind kind, std::u16string_view text);
  // Shared by the virtual keyboard and the real desktop's reports (real_backend.cpp).
  void post_hotkey_locked(const Registration& r);
  void post_raw_input_locked(bool foreground_ours);
  void raise_foreground_hooks_locked(std::uint64_t hwnd, DWORD pid, DWORD tid);

  std::map<DWORD, std::shared_ptr<ThreadQueue>> queues;
  std::map<std::uint64_t, Window> windows;
  std::vector<std::uint64_t> zorder;  // front first; topmost windows before the others
  std::uint64_t foreground = 0;
  std::map<DWORD, Process> processes;
  DWORD own_pid = 0;
  std::map<std::uint64_t, DWORD> process_handles;  // handle value -> pid
  std::vector<Registration> registrations;
  bool hotkeys_paused = false;  // this process's registrations neither fire nor take their keys
  std::map<UINT, std::u16string> clipboard;
  DWORD clipboard_owner_tid = 0;  // thread that has it open; 0 closed
  bool clipboard_busy = false;
  DWORD clipboard_sequence = 1;
  std::vector<Monitor> monitors;
  std::optional<POINT> cursor;
  std::vector<Hook> hooks;
  std::map<Call, Failure> failures;
  std::optional<SendInputLimit> send_input_limit;
  struct RawKeyboardTarget {
    std::uint64_t hwnd = 0;
    bool sink = false;  // RIDEV_INPUTSINK
  };
  std::optional<RawKeyboardTarget> raw_keyboard;
  std::vector<vd::InputRecord> input_log;

  // Real key grabs are taken and released one registration change at a time (RegisterHotKey and
  // the hotkey pause), so that a chord is still free when its grab is recorded. Taken before m.
  std::mutex registration_turn;

  // --- lock-free parts ---
  std::array<std::atomic<std::uint8_t>, 256> keys{};
  std::array<std::atomic<std::uint64_t>, kCallCount> call_counts{};
  std::atomic<int> armed_failures{0};

  std::mutex version_m;
  std::condition_variable version_cv;
  std::atomic<std::uint64_t> version{0};

 private:
  std::uint64_t next_handle_ = 0x10000;
  std::atomic<DWORD> next_id_{1000};
};

Desktop& desktop();

// Per-thread state of the calling thread.
DWORD current_thread_id();
void set_last_error(DWORD code);
DWORD last_error();
DWORD tick_count();

template <class T>
T fail_with(DWORD error, T value) {
  set_last_error(error);
  return value;
}

}  // namespace kestavion_platform::vdesk
