// Per-thread message queues, global hotkeys, key state and SendInput.
#include <algorithm>
#include <chrono>
#include <vector>

#include "kestavion_platform/win32.hpp"
#include "real_backend.hpp"
#include "virtual_desktop_impl.hpp"

namespace kestavion_platform::win32 {

using vdesk::Call;
using vdesk::desktop;
using vdesk::fail_with;
using vdesk::ThreadQueue;

namespace {

// Window and number range must both match. A handle of -1 selects messages without a window, a
// null handle selects everything, and a range of 0 to 0 means no range. With min 0x100 and max
// 0x108, message 0x104 passes and 0x200 does not. WM_QUIT gets no exception from the filter.
bool matches(const MSG& m, HWND hWnd, UINT min, UINT max) {
  if (hWnd == reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1))) {
    if (m.hwnd != nullptr) return false;
  } else if (hWnd != nullptr && m.hwnd != hWnd) {
    return false;
  }
  return (min == 0 && max == 0) || (m.message >= min && m.message <= max);
}

// Out-of-context WinEvent callbacks run on the installing thread while it looks for messages.
void run_pending_hooks(ThreadQueue& q) {
  // The calls are moved out under q.m and run without it, so a callback can use the queue itself.
  // Hooks queued meanwhile land in the emptied q.hooks and wait for the next round.
  std::deque<vdesk::PendingHook> calls;
  {
    std::lock_guard ql(q.m);
    if (q.hooks.empty()) return;
    calls.swap(q.hooks);
    // pending counts queued messages and hook calls together; it must drop by exactly the number
    // taken, or the idle test in PeekMessageW would misjudge the queue.
    q.pending.fetch_sub(calls.size());
  }
  auto& d = desktop();
  for (const auto& c : calls) {
    {
      // d.m covers just the lookup and the counter. It is released before the callback, which may
      // call functions here that lock d.m themselves.
      std::lock_guard lock(d.m);
      auto it = std::find_if(d.hooks.begin(), d.hooks.end(), [&](const vdesk::Hook& h) { return h.id == c.hook; });
      if (it == d.hooks.end()) continue;  // unhooked in the meantime
      ++it->delivered;
    }
    c.proc(handle_from_value<HWINEVENTHOOK>(c.hook), c.event, handle_from_value<HWND>(c.hwnd), OBJID_WINDOW,
           CHILDID_SELF, c.event_thread, c.time);
  }
  d.bump();
}

// Takes the first matching message; the caller holds q.m.
bool take_locked(ThreadQueue& q, MSG* out, HWND hWnd, UINT min, UINT max, bool remove) {
  // Messages ahead of the match stay in place, so filtering does not reorder the queue. Without
  // remove, neither the queue nor its counters change, and the same message is found again next
  // time.
  auto it = std::find_if(q.messages.begin(), q.messages.end(), [&](const MSG& m) { return matches(m, hWnd, min, max); });
  if (it == q.messages.end()) return false;
  if (out) *out = *it;
  if (remove) {
    q.messages.erase(it);
    q.pending.fetch_sub(1);
    q.taken.fetch_add(1);
  }
  return true;
}

}  // namespace

// Hook calls run before the search, even when the filter then matches nothing. FALSE for an empty
// queue sets no error, whereas FALSE from a refused call does.
BOOL PeekMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  auto& d = desktop();
  if (auto e = d.enter(Call::PeekMessageW)) return fail_with(*e, FALSE);
  auto& q = *d.own_queue();
  // The idle path: one atomic load, no lock.
  if (q.pending.load(std::memory_order_acquire) == 0) return FALSE;
  run_pending_hooks(q);
  const bool remove = (wRemoveMsg & PM_REMOVE) != 0;
  bool found = false;
  {
    std::lock_guard ql(q.m);
    found = take_locked(q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, remove);
  }
  // Looking without removing changes no message state, so only a removal is announced.
  if (found && remove) d.bump();
  return found ? TRUE : FALSE;
}

// Blocks until a message matches. The result has three values: -1 for failure, 0 for WM_QUIT and 1
// for any other message. As -1 counts as true, a loop has to test for a value above 0. The message
// is always removed.
BOOL GetMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  auto& d = desktop();
  if (auto e = d.enter(Call::GetMessageW)) return fail_with(*e, -1);
  if (!lpMsg) return fail_with(ERROR_INVALID_PARAMETER, -1);
  auto& q = *d.own_queue();
  for (;;) {
    // Hooks run anew on each pass, before q.m is taken, because run_pending_hooks locks q.m
    // itself.
    run_pending_hooks(q);
    std::unique_lock ql(q.m);
    if (take_locked(q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true)) {
      ql.unlock();
      d.bump();
      return lpMsg->message == WM_QUIT ? 0 : 1;
    }
    // Messages that fail the filter stay queued, so waiting for a nonzero count would spin. With
    // two such messages seen is 2, and the wait ends when a third makes it 3. Hooks need their own
    // test: one that arrives after run_pending_hooks but before q.m was locked is already part of
    // seen and would otherwise go unnoticed.
    const auto seen = q.pending.load();
    q.cv.wait(ql, [&] { return !q.hooks.empty() || q.pending.load() != seen; });
  }
}

// The message carries no window, so GetMessageW finds it with a null filter or with -1, but not
// with a filter for a particular window. Its position is the cursor's if one is known, otherwise
// 0, 0.
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto& d = desktop();
  if (auto e = d.enter(Call::PostThreadMessageW)) return fail_with(*e, FALSE);
  MSG msg{};
  msg.message = Msg;
  msg.wParam = wParam;
  msg.lParam = lParam;
  msg.time = vdesk::tick_count();
  bool posted = false;
  {
    std::lock_guard lock(d.m);
    if (d.cursor) msg.pt = *d.cursor;
    // A false result means the message could not be queued for this thread id; it is reported
    // after the lock is released.
    posted = d.post_locked(idThread, msg);
  }
  if (!posted) return fail_with(ERROR_INVALID_THREAD_ID, FALSE);
  d.bump();
  return TRUE;
}

// Waits for queue input only: a nonzero count or a handle array is refused, and the flags argument
// is ignored. Nothing is taken from the queue, so the caller must fetch the message or run the
// hooks by peeking, or the next wait returns at once.
DWORD MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles, DWORD dwMilliseconds, DWORD dwWakeMask,
                                  DWORD) {
  auto& d = desktop();
  if (auto e = d.enter(Call::MsgWaitForMultipleObjectsEx)) return fail_with(*e, WAIT_FAILED);
  if (nCount != 0 || pHandles != nullptr) return fail_with(ERROR_INVALID_PARAMETER, WAIT_FAILED);
  auto& q = *d.own_queue();
  std::unique_lock ql(q.m);
  constexpr DWORD kAllKinds = QS_RAWINPUT | QS_HOTKEY | QS_POSTMESSAGE | QS_SENDMESSAGE;
  const auto wakes = [&](const MSG& m) {
    // Each message belongs to exactly one kind. Whatever is neither raw input nor a hotkey counts
    // as posted, WM_QUIT included.
    const DWORD kind = m.message == WM_INPUT ? QS_RAWINPUT : m.message == WM_HOTKEY ? QS_HOTKEY : QS_POSTMESSAGE;
    return (dwWakeMask & kind) != 0;
  };
  const auto input = [&] {
    // With all four kinds requested, the one counter answers for messages and hooks without a walk
    // through the queue.
    if ((dwWakeMask & kAllKinds) == kAllKinds) return q.pending.load() != 0;
    // Pending hook calls count as sent messages, so a mask of QS_HOTKEY alone sleeps through them.
    if ((dwWakeMask & QS_SENDMESSAGE) != 0 && !q.hooks.empty()) return true;
    return std::any_of(q.messages.begin(), q.messages.end(), wakes);
  };
  if (dwMilliseconds == INFINITE) {
    q.cv.wait(ql, input);
  } else if (!q.cv.wait_for(ql, std::chrono::milliseconds(dwMilliseconds), input)) {
    return WAIT_TIMEOUT;
  }
  return WAIT_OBJECT_0;
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto& d = desktop();
  if (auto e = d.enter(Call::PostMessageW)) return fail_with(*e, FALSE);
  if (hWnd == nullptr) {
    // The result is dropped; the call is made for its effect, so that this thread has a queue
    // before something is posted to it.
    d.own_queue();
    return PostThreadMessageW(vdesk::current_thread_id(), Msg, wParam, lParam);
  }
  {
    std::lock_guard lock(d.m);
    // The window decides which thread receives the message, so it is looked up under the same lock
    // as the post; it cannot change in between.
    const vdesk::Window* w = d.window_locked(hWnd);
    if (!w) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    MSG msg{hWnd, Msg, wParam, lParam, vdesk::tick_count(), POINT{0, 0}};
    d.post_locked(w->tid, msg);  // another program's window: delivered out of our sight
  }
  d.bump();
  return TRUE;
}

void PostQuitMessage(int nExitCode) {
  auto& d = desktop();
  // The result is ignored because a void function has no way to report it; the quit message is
  // posted regardless.
  d.enter(Call::PostQuitMessage);
  d.own_queue();
  {
    std::lock_guard lock(d.m);
    MSG msg{};
    msg.message = WM_QUIT;
    // The exit code travels in wParam, where the message loop picks it up once GetMessageW returns
    // 0.
    msg.wParam = static_cast<WPARAM>(nExitCode);
    msg.time = vdesk::tick_count();
    d.post_locked(vdesk::current_thread_id(), msg);
  }
  d.bump();
}

// Produces no character messages: the call is recorded and FALSE says that nothing was translated.
BOOL TranslateMessage(const MSG*) {
  desktop().enter(Call::TranslateMessage);
  return FALSE;
}

// Calls no window procedure. It counts the message on the calling thread's queue, and a null
// pointer is not counted.
LRESULT DispatchMessageW(const MSG* lpMsg) {
  auto& d = desktop();
  d.enter(Call::DispatchMessageW);
  if (lpMsg) d.own_queue()->dispatched.fetch_add(1);
  return 0;
}

BOOL RegisterRawInputDevices(const RAWINPUTDEVICE* pRawInputDevices, UINT uiNumDevices, UINT cbSize) {
  auto& d = desktop();
  if (auto e = d.enter(Call::RegisterRawInputDevices)) return fail_with(*e, FALSE);
  if (!pRawInputDevices || uiNumDevices == 0 || cbSize != sizeof(RAWINPUTDEVICE)) {
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  }
  const DWORD me = vdesk::current_thread_id();
  std::unique_lock lock(d.m);
  // Changes are collected in a copy and stored at the very end, so an invalid entry late in the
  // array leaves the earlier registration untouched. Entries apply in order: a removal followed by
  // a keyboard entry ends registered, the reverse ends unregistered.
  auto next = d.raw_keyboard;
  for (UINT i = 0; i < uiNumDevices; ++i) {
    const RAWINPUTDEVICE& dev = pRawInputDevices[i];
    if ((dev.dwFlags & ~(RIDEV_REMOVE | RIDEV_INPUTSINK)) != 0) return fail_with(ERROR_INVALID_FLAGS, FALSE);
    const bool keyboard = dev.usUsagePage == HID_USAGE_PAGE_GENERIC && dev.usUsage == HID_USAGE_GENERIC_KEYBOARD;
    if (dev.dwFlags & RIDEV_REMOVE) {
      if (dev.hwndTarget != nullptr || (dev.dwFlags & RIDEV_INPUTSINK)) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
      if (keyboard) next.reset();
      continue;
    }
    // A sink receives input without focus, so it must name the window that gets it.
    if ((dev.dwFlags & RIDEV_INPUTSINK) && dev.hwndTarget == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
    if (dev.hwndTarget != nullptr) {
      const vdesk::Window* w = d.window_locked(dev.hwndTarget);
      if (!w) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
      // Input can only be directed to a window of the calling thread.
      if (w->tid != me) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
    }
    // Other devices are accepted and stay silent: the virtual desktop has only a keyboard.
    if (keyboard) next = vdesk::Desktop::RawKeyboardTarget{handle_value(dev.hwndTarget), (dev.dwFlags & RIDEV_INPUTSINK) != 0};
  }
  // The module is asked only when going from no keyboard target to one, or back. A mere change of
  // window or sink flag skips it. If it refuses, the old registration stands, because next has not
  // been stored yet.
  if (auto* real = real_backend::desktop(); real && next.has_value() != d.raw_keyboard.has_value()) {
    // The display reports key transitions only while someone takes them. The module reports under
    // this lock's protection on its own thread, so it is asked without holding it.
    lock.unlock();
    if (!real->watch_keys(next.has_value())) return fail_with(ERROR_NOT_SUPPORTED, FALSE);
    lock.lock();
  }
  d.raw_keyboard = next;
  return TRUE;
}

UINT GetRegisteredRawInputDevices(RAWINPUTDEVICE* pRawInputDevices, UINT* puiNumDevices, UINT cbSize) {
  constexpr auto kFailed = static_cast<UINT>(-1);
  auto& d = desktop();
  if (auto e = d.enter(Call::GetRegisteredRawInputDevices)) return fail_with(*e, kFailed);
  if (!puiNumDevices || cbSize != sizeof(RAWINPUTDEVICE)) return fail_with(ERROR_INVALID_PARAMETER, kFailed);
  std::lock_guard lock(d.m);
  const UINT count = d.raw_keyboard ? 1 : 0;
  // A null array is the size query: the count goes to puiNumDevices and 0 is returned, so a caller
  // asks first and then calls again with enough room.
  if (!pRawInputDevices) {
    *puiNumDevices = count;
    return 0;
  }
  // The needed count is written back before failing, so the caller can retry: with one keyboard
  // registered and room for 0, it reads 1.
  if (*puiNumDevices < count) {
    *puiNumDevices = count;
    return fail_with(ERROR_INSUFFICIENT_BUFFER, kFailed);
  }
  if (count) {
    pRawInputDevices[0] = RAWINPUTDEVICE{HID_USAGE_PAGE_GENERIC, HID_USAGE_GENERIC_KEYBOARD,
                                         d.raw_keyboard->sink ? RIDEV_INPUTSINK : 0,
                                         handle_from_value<HWND>(d.raw_keyboard->hwnd)};
  }
  return count;
}

BOOL RegisterHotKey(HWND hWnd, int id, UINT fsModifiers, UINT vk) {
  auto& d = desktop();
  if (auto e = d.enter(Call::RegisterHotKey)) return fail_with(*e, FALSE);
  // Unknown modifier bits are refused, and the key must lie in 1 to 255.
  if ((fsModifiers & ~(MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN | MOD_NOREPEAT)) != 0 || vk == 0 || vk > 255) {
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  }
  d.own_queue();
  const DWORD me = vdesk::current_thread_id();
  // Must run with d.m held, as it walks windows and registrations. Both backends use it, so they
  // refuse for the same reasons in the same order; ERROR_SUCCESS is 0 and therefore reads as no
  // refusal.
  const auto refusal = [&]() -> DWORD {
    if (hWnd != nullptr) {
      const vdesk::Window* w = d.window_locked(hWnd);
      if (!w) return ERROR_INVALID_WINDOW_HANDLE;
      if (w->tid != me) return ERROR_WINDOW_OF_OTHER_THREAD;
    }
    for (const auto& r : d.registrations) {
      // Only Alt, Ctrl, Shift and Win count, so Ctrl+A with MOD_NOREPEAT collides with Ctrl+A
      // without it. The id is not compared.
      if ((r.modifiers & 0xF) == (fsModifiers & 0xF) && r.vk == vk) return ERROR_HOTKEY_ALREADY_REGISTERED;
    }
    return ERROR_SUCCESS;
  };
  // 0 means that no grab is held. It stays 0 on the virtual desktop, and UnregisterHotKey relies
  // on that to skip the release.
  std::uint64_t grab = 0;
  if (auto* real = real_backend::desktop()) {
    // d.m is let go while the display is asked, so this second lock spans check, grab and entry.
    // Without it two threads could both pass the check for the same keys.
    std::lock_guard turn(d.registration_turn);
    bool paused = false;
    {
      std::lock_guard lock(d.m);
      if (const DWORD e = refusal()) return fail_with(e, FALSE);
      paused = d.hotkeys_paused;
    }
    auto grabbed = real->grab(fsModifiers & 0xF, vk);  // another program's grab refuses it
    if (!grabbed) return fail_with(grabbed.error(), FALSE);
    grab = *grabbed;
    if (paused) {
      // Checked, but held only once the pause ends.
      real->ungrab(grab);
      grab = 0;
    }
    std::lock_guard lock(d.m);
    d.registrations.push_back(vdesk::Registration{me, handle_value(hWnd), id, fsModifiers, vk, false, grab});
  } else {
    std::lock_guard lock(d.m);
    if (const DWORD e = refusal()) return fail_with(e, FALSE);
    d.registrations.push_back(vdesk::Registration{me, handle_value(hWnd), id, fsModifiers, vk, false, grab});
  }
  d.bump();
  return TRUE;
}

BOOL UnregisterHotKey(HWND hWnd, int id) {
  auto& d = desktop();
  if (auto e = d.enter(Call::UnregisterHotKey)) return fail_with(*e, FALSE);
  const DWORD me = vdesk::current_thread_id();
  std::uint64_t grab = 0;
  {
    std::lock_guard lock(d.m);
    if (hWnd != nullptr && !d.window_locked(hWnd)) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    const auto hwnd = handle_value(hWnd);
    auto it = std::find_if(d.registrations.begin(), d.registrations.end(), [&](const vdesk::Registration& r) {
      // A hotkey tied to a window is found by window and id from whichever thread asks; one
      // without a window belongs to its thread, so the thread id must match too. Foreign
      // registrations are never removed here.
      return !r.foreign && r.id == id && r.hwnd == hwnd && (hwnd != 0 || r.tid == me);
    });
    if (it == d.registrations.end()) return fail_with(ERROR_HOTKEY_NOT_REGISTERED, FALSE);
    // Saved before erase, which destroys the entry. The grab itself is released after the lock.
    grab = it->grab;
    d.registrations.erase(it);
  }
  if (grab != 0) real_backend::desktop()->ungrab(grab);
  d.bump();
  return TRUE;
}

namespace {

// Bit 15 says the key is down, bit 0 that it was pressed since the last consuming query. Codes
// outside 1 to 255 give 0.
SHORT key_state(int vKey, bool consume_pressed) {
  if (vKey <= 0 || vKey > 255) return 0;
  // The real keyboard's state has no "pressed since the last query".
  if (auto* real = real_backend::desktop()) return static_cast<SHORT>(real->key_down(static_cast<UINT>(vKey)) ? 0x8000 : 0);
  auto& keys = desktop().keys;
  // A general modifier stands for its left and right key, and a second code of 0 means there is
  // none. If only the right Shift is down, VK_SHIFT finds nothing at VK_LSHIFT but still returns
  // 0x8000 through VK_RSHIFT.
  UINT codes[2] = {static_cast<UINT>(vKey), 0};
  switch (vKey) {
    case VK_SHIFT: codes[0] = VK_LSHIFT, codes[1] = VK_RSHIFT; break;
    case VK_CONTROL: codes[0] = VK_LCONTROL, codes[1] = VK_RCONTROL; break;
    case VK_MENU: codes[0] = VK_LMENU, codes[1] = VK_RMENU; break;
    default: break;
  }
  std::uint16_t result = 0;
  for (UINT code : codes) {
    if (code == 0) continue;
    const auto bits = keys[code].load(std::memory_order_acquire);
    if (bits & vdesk::kKeyDown) result |= 0x8000;
    if (bits & vdesk::kKeyPressedSince) {
      result |= 1;
      // Clears this one bit atomically, so a key that goes down or up at the same moment does not
      // lose its state.
      if (consume_pressed) keys[code].fetch_and(static_cast<std::uint8_t>(~vdesk::kKeyPressedSince));
    }
  }
  return static_cast<SHORT>(result);
}

}  // namespace

SHORT GetAsyncKeyState(int vKey) {
  if (auto e = desktop().enter(Call::GetAsyncKeyState)) return fail_with(*e, SHORT{0});
  // Consumes the press: for a key held since one press, the first query on the virtual desktop
  // gives 0x8001 and the next 0x8000.
  return key_state(vKey, true);
}

SHORT GetKeyState(int nVirtKey) {
  if (auto e = desktop().enter(Call::GetKeyState)) return fail_with(*e, SHORT{0});
  // The press bit is neither consumed nor returned, so a later GetAsyncKeyState still sees it.
  return static_cast<SHORT>(key_state(nVirtKey, false) & static_cast<SHORT>(0x8000));
}

UINT SendInput(UINT cInputs, const INPUT* pInputs, int cbSize) {
  auto& d = desktop();
  if (auto e = d.enter(Call::SendInput)) return fail_with(*e, UINT{0});
  if (cbSize != static_cast<int>(sizeof(INPUT)) || (cInputs > 0 && pInputs == nullptr)) {
    return fail_with(ERROR_INVALID_PARAMETER, UINT{0});
  }
  // The whole array is checked before anything is inserted: one invalid entry at the end means
  // that none of the earlier ones take effect.
  for (UINT i = 0; i < cInputs; ++i) {
    const auto& in = pInputs[i];
    if (in.type > INPUT_HARDWARE) return fail_with(ERROR_INVALID_PARAMETER, UINT{0});
    if (in.type == INPUT_KEYBOARD && (in.ki.dwFlags & KEYEVENTF_UNICODE) && in.ki.wVk != 0) {
      return fail_with(ERROR_INVALID_PARAMETER, UINT{0});
    }
  }
  if (auto* real = real_backend::desktop()) {
    std::vector<real::KeyInput> keys;
    keys.reserve(cInputs);
    for (UINT i = 0; i < cInputs; ++i) {
      const auto& in = pInputs[i];
      // Only the keyboard is served: other inputs count as inserted and do nothing.
      if (in.type != INPUT_KEYBOARD) keys.push_back(real::KeyInput{0, 0, KEYEVENTF_SCANCODE});
      else keys.push_back(real::KeyInput{in.ki.wVk, in.ki.wScan, in.ki.dwFlags});
    }
    // The list holds one entry per input, placeholders included, so the inserted count can be
    // compared with cInputs directly.
    const auto sent = real->send_input(keys);
    if (sent.inserted < cInputs) vdesk::set_last_error(sent.error);
    return sent.inserted;
  }
  std::lock_guard lock(d.m);
  // A set limit cuts the call short: with 4 inputs and a limit of 2, the first two are inserted, 2
  // is returned and the limit's error is set.
  UINT allowed = cInputs;
  DWORD limit_error = 0;
  if (d.send_input_limit) {
    allowed = std::min(cInputs, d.send_input_limit->inserted);
    limit_error = d.send_input_limit->error;
    // Count and error are copied first, since reset destroys the limit. It disappears after its
    // last use; one that starts with times 0 is never counted down and stays in force.
    if (d.send_input_limit->times > 0 && --d.send_input_limit->times == 0) d.send_input_limit.reset();
  }
  for (UINT i = 0; i < allowed; ++i) {
    const auto& in = pInputs[i];
    if (in.type != INPUT_KEYBOARD) {
      d.input_log.push_back(virtual_desktop::InputRecord{in.type, 0, 0, 0});
      continue;
    }
    const auto& k = in.ki;
    d.input_log.push_back(virtual_desktop::InputRecord{INPUT_KEYBOARD, k.wVk, k.wScan, k.dwFlags});
    const bool down = (k.dwFlags & KEYEVENTF_KEYUP) == 0;
    if (k.dwFlags & KEYEVENTF_UNICODE) {
      // Character events carry a UTF-16 unit in wScan, so a character outside the basic plane
      // takes two of them.
      d.unicode_event_locked(static_cast<char16_t>(k.wScan), down);
    } else if (!(k.dwFlags & KEYEVENTF_SCANCODE)) {
      d.key_event_locked(k.wVk, down, (k.dwFlags & KEYEVENTF_EXTENDEDKEY) != 0);
    }
  }
  if (allowed < cInputs && limit_error != 0) vdesk::set_last_error(limit_error);
  d.bump();
  return allowed;
}

}  // namespace kestavion_platform::win32
