// The virtual desktop: shared state, key handling, foreground changes, and the driver API.
#include "kestavion_platform/virtual_desktop.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "real_backend.hpp"
#include "virtual_desktop_impl.hpp"

namespace kestavion_platform::vdesk {

namespace {

// Expanded from the same list as the Call enum, so the name at index i belongs to the enumerator
// with value i. call_from_name depends on this match.
constexpr std::string_view kCallNames[] = {
#define KV_NAME(name) #name,
    KV_WIN32_CALLS(KV_NAME)
#undef KV_NAME
};

constexpr char16_t kOwnImagePath[] = u"C:\\Program Files\\Kestavion\\kestavion.exe";

// Per-thread identity, last error and message queue. The queue, the thread's hotkeys, hooks and
// windows go away with the thread, as on Windows.
struct ThreadSlot {
  DWORD tid = 0;
  DWORD last_error = 0;
  std::shared_ptr<ThreadQueue> queue;
  // Runs at thread exit. A thread that only received an id or an error code has no queue, and no
  // cleanup is run for it.
  ~ThreadSlot() {
    if (queue) desktop().thread_ended(tid);
  }
};
thread_local ThreadSlot t_slot;

// Key state is kept per side, while a hotkey may be registered for plain VK_SHIFT, VK_CONTROL or
// VK_MENU. key_event_locked compares a registration with both forms.
UINT generic_of(UINT code) {
  switch (code) {
    case VK_LSHIFT:
    case VK_RSHIFT: return VK_SHIFT;
    case VK_LCONTROL:
    case VK_RCONTROL: return VK_CONTROL;
    case VK_LMENU:
    case VK_RMENU: return VK_MENU;
    default: return code;
  }
}

bool down_locked(const Desktop& d, UINT code) { return (d.keys[code].load() & kKeyDown) != 0; }

}  // namespace

std::optional<Call> call_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kCallCount; ++i) {
    if (kCallNames[i] == name) return static_cast<Call>(i);
  }
  return std::nullopt;
}

DWORD current_thread_id() {
  // The id is drawn on first use. Ids start at 1000 and share one counter with process ids, so 0
  // can stand for "not assigned yet".
  if (t_slot.tid == 0) t_slot.tid = desktop().new_id();
  return t_slot.tid;
}
void set_last_error(DWORD code) { t_slot.last_error = code; }
DWORD last_error() { return t_slot.last_error; }
DWORD tick_count() {
  using namespace std::chrono;
  // The cast keeps the low 32 bits, so the count wraps after about 49.7 days; compare two ticks by
  // unsigned subtraction, not by order.
  return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

Desktop& desktop() {
  // Never destroyed: threads may still touch it while the process exits.
  static Desktop* d = new Desktop();
  return *d;
}

// Runs inside the initialization of the static in desktop(), so neither this nor reset_locked may
// call desktop(): entering that initialization again is undefined.
Desktop::Desktop() {
  std::lock_guard lock(m);
  reset_locked();
}

std::optional<DWORD> Desktop::enter(Call c) {
  call_counts[static_cast<std::size_t>(c)].fetch_add(1, std::memory_order_relaxed);
  // While no failure is armed, a call costs two atomic operations and does not touch m.
  if (armed_failures.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard lock(m);
  auto it = failures.find(c);
  if (it == failures.end()) return std::nullopt;
  const DWORD error = it->second.error;
  // With times = 2 the first call leaves 1 and the second reaches 0 and removes the entry. A
  // negative count is not decremented and keeps failing. armed_failures counts entries, not
  // remaining failures, so it drops only on removal.
  if (it->second.times > 0 && --it->second.times == 0) {
    failures.erase(it);
    armed_failures.fetch_sub(1);
  }
  return error;
}

void Desktop::bump() {
  {
    // Changing the version under version_m closes the gap between a waiter's check and its sleep,
    // in which a notification would be lost. As m is not taken, callers may hold it, and many do.
    std::lock_guard lock(version_m);
    version.fetch_add(1);
  }
  version_cv.notify_all();
}

ThreadQueue* Desktop::own_queue() {
  if (t_slot.queue) return t_slot.queue.get();
  auto q = std::make_shared<ThreadQueue>();
  q->tid = current_thread_id();
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0) q->name = name;
  {
    // The map and the thread's slot share ownership. Other threads find the queue through the map
    // under m, while the owner uses its slot without a lock.
    std::lock_guard lock(m);
    queues[q->tid] = q;
  }
  t_slot.queue = q;
  bump();
  return q.get();
}

void Desktop::thread_ended(DWORD tid) {
  std::vector<std::uint64_t> grabs;
  bool raw_keyboard_left = false;
  {
    std::lock_guard lock(m);
    // Grabs are collected first because the steps below erase the registrations that hold their
    // numbers, including those removed along with a window.
    for (const auto& r : registrations) {
      if (!r.foreign && r.tid == tid && r.grab != 0) grabs.push_back(r.grab);  // its own and its windows'
    }
    auto it = queues.find(tid);
    if (it != queues.end()) {
      {
        std::lock_guard ql(it->second->m);
        // Cleared under the queue's own lock because sync_thread may still hold a reference after
        // the map entry is gone and reads this flag to learn that the thread ended.
        it->second->alive = false;
        it->second->messages.clear();
        it->second->hooks.clear();
        it->second->pending = 0;
      }
      queues.erase(it);
    }
    // Removes only the registrations bound to the thread itself; those bound to a window go in
    // close_window_locked.
    std::erase_if(registrations, [&](const Registration& r) { return !r.foreign && r.hwnd == 0 && r.tid == tid; });
    std::erase_if(hooks, [&](const Hook& h) { return h.owner_tid == tid; });
    // Ids are gathered before closing, since close_window_locked erases from the map being walked.
    // The pid test spares windows of simulated other processes that carry the same thread id.
    std::vector<std::uint64_t> own_windows;
    for (const auto& [id, w] : windows) {
      if (w.tid == tid && w.pid == own_pid) own_windows.push_back(id);
    }
    const bool had_raw_keyboard = raw_keyboard.has_value();
    for (auto id : own_windows) close_window_locked(id);
    // True only if closing one of these windows removed the raw keyboard target; a target on
    // another thread's window leaves the watch running.
    raw_keyboard_left = had_raw_keyboard && !raw_keyboard;
    if (clipboard_owner_tid == tid) clipboard_owner_tid = 0;
  }
  // The real desktop's grabs and key watch go with the thread too (outside the lock: the module
  // reports to this desktop from its own thread).
  if (auto* real = real_backend::desktop()) {
    for (const auto grab : grabs) real->ungrab(grab);
    if (raw_keyboard_left) real->watch_keys(false);
  }
  bump();
}

void Desktop::reset_locked() {
  windows.clear();
  zorder.clear();
  foreground = 0;
  processes.clear();
  // The process keeps its first id across resets. The id and handle counters are not rewound
  // either, so values from before a reset are not issued again.
  if (own_pid == 0) own_pid = new_id();
  processes[own_pid] = Process{own_pid, kOwnImagePath, false, true};
  process_handles.clear();
  registrations.clear();
  hotkeys_paused = false;
  raw_keyboard.reset();
  clipboard.clear();
  clipboard_owner_tid = 0;
  clipboard_busy = false;
  // Counts on instead of restarting, so code that remembers the last sequence number sees the
  // reset as a change.
  ++clipboard_sequence;
  monitors.clear();
  monitors.push_back(Monitor{new_handle(), RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1032}, 96, true});
  cursor = POINT{960, 540};
  hooks.clear();
  failures.clear();
  armed_failures = 0;
  send_input_limit.reset();
  input_log.clear();
  for (auto& k : keys) k = 0;
  for (auto& c : call_counts) c = 0;
  // Queues are emptied but kept, because running threads hold pointers to them from own_queue.
  // pending must return to 0 together with both lists it counts.
  for (auto& [tid, q] : queues) {
    std::lock_guard ql(q->m);
    q->messages.clear();
    q->hooks.clear();
    q->pending = 0;
  }
}

Window* Desktop::window_locked(std::uint64_t id) {
  if (id == 0) return nullptr;
  auto it = windows.find(id);
  return it == windows.end() ? nullptr : &it->second;
}
Window* Desktop::window_locked(HWND h) { return window_locked(handle_value(h)); }

UINT Desktop::modifiers_locked() const {
  UINT mods = 0;
  // Looks at the left and right codes only, since key_event_locked converts the plain modifier
  // codes before it stores them.
  if (down_locked(*this, VK_LMENU) || down_locked(*this, VK_RMENU)) mods |= MOD_ALT;
  if (down_locked(*this, VK_LCONTROL) || down_locked(*this, VK_RCONTROL)) mods |= MOD_CONTROL;
  if (down_locked(*this, VK_LSHIFT) || down_locked(*this, VK_RSHIFT)) mods |= MOD_SHIFT;
  if (down_locked(*this, VK_LWIN) || down_locked(*this, VK_RWIN)) mods |= MOD_WIN;
  return mods;
}

bool Desktop::post_locked(DWORD tid, const MSG& msg) {
  auto it = queues.find(tid);
  if (it == queues.end()) return false;
  auto& q = *it->second;
  {
    // The caller holds m, so this nests in the declared lock order. m also keeps the queue in the
    // map, and thus alive, until the notification after this block.
    std::lock_guard ql(q.m);
    if (!q.alive) return false;
    q.messages.push_back(msg);
    q.pending.fetch_add(1);
  }
  q.cv.notify_all();
  return true;
}

void Desktop::append_received_locked(Window& w, vd::ReceivedItem::Kind kind, std::u16string_view text) {
  // Adjacent typed units merge: "a" then "b" becomes one item "ab" with the time of "a". A key or
  // paste in between starts a new item, and pastes are never merged.
  if (kind == vd::ReceivedItem::Kind::Typed && !w.received.empty() &&
      w.received.back().kind == vd::ReceivedItem::Kind::Typed) {
    w.received.back().text.append(text);
    return;
  }
  vd::ReceivedItem item;
  item.kind = kind;
  item.text = std::u16string(text);
  item.at = std::chrono::steady_clock::now();
  w.received.push_back(std::move(item));
}

// Carries one transition through its stages: resolve the side, store the state, report raw input,
// try the hotkeys, then record the key or paste in the foreground window. A matching hotkey ends
// the path early.
void Desktop::key_event_locked(UINT vk, bool down, bool extended) {
  UINT code = vk;
  if (vk == VK_SHIFT) code = extended ? VK_RSHIFT : VK_LSHIFT;
  if (vk == VK_CONTROL) code = extended ? VK_RCONTROL : VK_LCONTROL;
  if (vk == VK_MENU) code = extended ? VK_RMENU : VK_LMENU;
  if (code == 0 || code > 255) return;

  // Both values are read before the new state is stored. Pressing Shift while Ctrl is held
  // therefore gives mods = MOD_CONTROL without Shift, and was_down tells an auto-repeat from a
  // first press.
  const UINT mods = modifiers_locked();
  const bool was_down = down_locked(*this, code);
  if (down) {
    keys[code].store(kKeyDown | kKeyPressedSince);
  } else {
    // Clears the down bit only; kKeyPressedSince stays set, so a short tap can still be noticed
    // after the release.
    keys[code].fetch_and(static_cast<std::uint8_t>(~kKeyDown));
  }

  const Window* front = window_locked(foreground);
  // Comes before hotkey matching, so the raw keyboard target also hears of keys that a hotkey then
  // swallows.
  post_raw_input_locked(front && front->pid == own_pid);

  if (down) {
    const UINT generic = generic_of(code);
    for (const auto& r : registrations) {
      // The mask keeps Alt, Control, Shift and Win (1, 2, 4, 8) and drops MOD_NOREPEAT. The match
      // is exact: with Ctrl+Alt held, a hotkey for Ctrl alone does not fire.
      if ((r.modifiers & 0xF) != mods || (r.vk != code && r.vk != generic)) continue;
      if (!r.foreign && hotkeys_paused) continue;  // the key goes on to the foreground window
      // A foreign hotkey, or a repeat under MOD_NOREPEAT, posts nothing yet still reaches the
      // return below and takes the key. The first match in registration order wins.
      if (!r.foreign && !(was_down && (r.modifiers & MOD_NOREPEAT))) post_hotkey_locked(r);
      bump();
      return;  // a hotkey swallows the key
    }
  }

  if (Window* w = window_locked(foreground)) {
    // Ctrl+V pastes with or without Shift, but not with Alt or Win. If the clipboard holds no
    // Unicode text, the press leaves no item at all; the release of V is recorded as an ordinary
    // key.
    const bool paste = down && code == 'V' && (mods & MOD_CONTROL) && !(mods & (MOD_ALT | MOD_WIN));
    if (paste) {
      auto it = clipboard.find(CF_UNICODETEXT);
      if (it != clipboard.end()) append_received_locked(*w, vd::ReceivedItem::Kind::Pasted, it->second);
    } else {
      vd::ReceivedItem item;
      item.kind = vd::ReceivedItem::Kind::Key;
      item.vk = code;
      item.down = down;
      item.at = std::chrono::steady_clock::now();
      w->received.push_back(std::move(item));
    }
  }
  bump();
}

void Desktop::unicode_event_locked(char16_t unit, bool down) {
  // Text is recorded on the press alone, so a press and release pair yields one unit.
  if (!down) return;
  if (Window* w = window_locked(foreground)) {
    append_received_locked(*w, vd::ReceivedItem::Kind::Typed, std::u16string_view(&unit, 1));
    bump();
  }
}

void Desktop::raise_locked(std::uint64_t id) {
  Window* w = window_locked(id);
  if (!w) return;
  std::erase(zorder, id);
  // A topmost window goes to the very front, another one just before the first window that is not
  // topmost. With T1, T2 topmost and the order T1, T2, A, B, raising B gives T1, T2, B, A.
  auto pos = zorder.begin();
  if (!w->topmost) {
    pos = std::find_if(zorder.begin(), zorder.end(), [&](std::uint64_t other) {
      const Window* o = window_locked(other);
      return o && !o->topmost;
    });
  }
  zorder.insert(pos, id);
}

void Desktop::set_foreground_locked(std::uint64_t id) {
  // Setting the same window again must not raise the hooks a second time or change the version.
  if (foreground == id) return;
  foreground = id;
  bump();
  const Window* w = window_locked(id);
  // With id 0 the desktop simply has no foreground window; there is nothing to raise and no hook
  // is queued.
  if (!w) return;
  raise_locked(id);
  raise_foreground_hooks_locked(id, w->pid, w->tid);
}

// Queues the event for the thread that owns each matching hook instead of calling the procedure
// here, where m is held. A process or thread filter of 0 matches every window.
void Desktop::raise_foreground_hooks_locked(std::uint64_t hwnd, DWORD pid, DWORD tid) {
  for (auto& h : hooks) {
    if (EVENT_SYSTEM_FOREGROUND < h.event_min || EVENT_SYSTEM_FOREGROUND > h.event_max) continue;
    if (h.process_id != 0 && h.process_id != pid) continue;
    if (h.thread_id != 0 && h.thread_id != tid) continue;
    if ((h.flags & WINEVENT_SKIPOWNPROCESS) && pid == own_pid) continue;
    if ((h.flags & WINEVENT_SKIPOWNTHREAD) && tid == h.owner_tid) continue;
    auto it = queues.find(h.owner_tid);
    if (it == queues.end()) continue;
    auto& q = *it->second;
    {
      std::lock_guard ql(q.m);
      if (!q.alive) continue;
      q.hooks.push_back(PendingHook{h.proc, h.id, EVENT_SYSTEM_FOREGROUND, hwnd, tid, tick_count()});
      q.pending.fetch_add(1);
    }
    q.cv.notify_all();
  }
}

void Desktop::post_hotkey_locked(const Registration& r) {
  MSG msg{};
  msg.hwnd = handle_from_value<HWND>(r.hwnd);
  msg.message = WM_HOTKEY;
  msg.wParam = static_cast<WPARAM>(r.id);
  // Modifiers go in the low word and the key in the high word: Ctrl+K, with 2 and 0x4B, gives
  // 0x004B0002.
  msg.lParam = MAKELPARAM(static_cast<WORD>(r.modifiers & 0xF), static_cast<WORD>(r.vk));
  msg.time = tick_count();
  if (cursor) msg.pt = *cursor;
  DWORD tid = r.tid;
  if (r.hwnd != 0) {
    const Window* w = window_locked(r.hwnd);
    // A window hotkey goes to the thread of its window. If the window is gone, tid becomes 0,
    // which has no queue, and post_locked drops the message.
    tid = w ? w->tid : 0;
  }
  post_locked(tid, msg);
}

void Desktop::post_raw_input_locked(bool foreground_ours) {
  // Without the sink flag the target hears keys only while a window of this process is in front;
  // with it, wParam tells the two situations apart.
  if (!raw_keyboard || !(raw_keyboard->sink || foreground_ours)) return;
  const Window* target = window_locked(raw_keyboard->hwnd);
  if (!target) return;
  MSG msg{};
  msg.hwnd = handle_from_value<HWND>(raw_keyboard->hwnd);
  msg.message = WM_INPUT;
  msg.wParam = foreground_ours ? RIM_INPUT : RIM_INPUTSINK;
  msg.lParam = static_cast<LPARAM>(new_handle());
  msg.time = tick_count();
  post_locked(target->tid, msg);
}

// Takes the window out of both collections before looking for a successor, so it cannot be picked
// again. Pointers from window_locked to this window are invalid afterwards.
void Desktop::close_window_locked(std::uint64_t id) {
  if (!windows.erase(id)) return;
  std::erase(zorder, id);
  if (raw_keyboard && raw_keyboard->hwnd == id) raw_keyboard.reset();
  std::erase_if(registrations, [&](const Registration& r) { return r.hwnd == id; });
  if (foreground == id) {
    foreground = 0;
    // The frontmost visible window that is not minimized takes over, and its hooks fire as for any
    // foreground change. If none qualifies, foreground stays 0.
    for (auto other : zorder) {
      const Window* o = window_locked(other);
      if (o && o->visible && !o->iconic) {
        set_foreground_locked(other);
        break;
      }
    }
  }
  bump();
}

}  // namespace kestavion_platform::vdesk

// =====================================================================================================
// Driver
// =====================================================================================================
namespace kestavion_platform::virtual_desktop {

using namespace kestavion_platform::vdesk;

void reset() {
  auto& d = desktop();
  {
    std::lock_guard lock(d.m);
    d.reset_locked();
  }
  d.bump();
}

std::uint64_t version() { return desktop().version.load(); }

bool wait_changed(std::uint64_t seen, std::chrono::milliseconds timeout) {
  auto& d = desktop();
  std::unique_lock lock(d.version_m);
  // Read version() first, then act, then wait: a change made before this call is seen at once by
  // the predicate. A false result means the timeout passed with the version unchanged. Only
  // version_m is involved, so others can take m meanwhile.
  return d.version_cv.wait_for(lock, timeout, [&] { return d.version.load() != seen; });
}

// ---- keyboard ----

void key_down(UINT vk) {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  d.key_event_locked(vk, true, false);
}
void key_up(UINT vk) {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  d.key_event_locked(vk, false, false);
}
void tap(UINT vk) {
  key_down(vk);
  key_up(vk);
}
void press_chord(const std::vector<UINT>& vks) {
  // List the modifiers first: a hotkey is matched when its key goes down, against the modifiers
  // already held. release_chord goes backwards, so they are let go last.
  for (auto vk : vks) key_down(vk);
}
void release_chord(const std::vector<UINT>& vks) {
  for (auto it = vks.rbegin(); it != vks.rend(); ++it) key_up(*it);
}
void release_all_keys() {
  auto& d = desktop();
  // Changes the state directly, without key events: no window records a release and no raw input
  // is posted. The array is atomic, so m is not needed.
  for (auto& k : d.keys) k.fetch_and(static_cast<std::uint8_t>(~kKeyDown));
  d.bump();
}
bool is_key_down(UINT vk) { return (win32::GetKeyState(static_cast<int>(vk)) & 0x8000) != 0; }

void type_text(std::u16string_view text) {
  auto& d = desktop();
  // One lock spans the whole text, so no other key event can fall between its units and they merge
  // into a single item. Surrogate pairs pass as two units and meet again there.
  std::lock_guard lock(d.m);
  for (char16_t unit : text) {
    d.unicode_event_locked(unit, true);
    d.unicode_event_locked(unit, false);
  }
}

// ---- hotkeys ----

void register_foreign_hotkey(UINT modifiers, UINT vk) {
  auto& d = desktop();
  {
    std::lock_guard lock(d.m);
    // The zeros for thread, window and id mean that nobody is notified; the entry exists to take
    // its key away from the foreground window.
    d.registrations.push_back(Registration{0, 0, 0, modifiers, vk, true});
  }
  d.bump();
}

bool unregister_foreign_hotkey(UINT modifiers, UINT vk) {
  auto& d = desktop();
  bool removed = false;
  {
    std::lock_guard lock(d.m);
    auto it = std::find_if(d.registrations.begin(), d.registrations.end(), [&](const Registration& r) {
      // Only the four modifier bits count, so MOD_NOREPEAT makes no difference. If the same chord
      // was added twice, one call removes just the first entry.
      return r.foreign && (r.modifiers & 0xF) == (modifiers & 0xF) && r.vk == vk;
    });
    if (it != d.registrations.end()) {
      d.registrations.erase(it);
      removed = true;
    }
  }
  d.bump();
  return removed;
}

namespace {
HotkeyRegistration to_info(const Registration& r) {
  return HotkeyRegistration{r.tid, handle_from_value<HWND>(r.hwnd), r.id, r.modifiers, r.vk, r.foreign};
}
}  // namespace

std::vector<HotkeyRegistration> hotkeys() {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  std::vector<HotkeyRegistration> out;
  for (const auto& r : d.registrations) out.push_back(to_info(r));
  return out;
}

std::optional<HotkeyRegistration> find_hotkey(int id) {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  for (const auto& r : d.registrations) {
    // Different threads or windows may use the same id; the earliest registration is the one
    // returned.
    if (!r.foreign && r.id == id) return to_info(r);
  }
  return std::nullopt;
}

// ---- threads ----

std::vector<ThreadInfo> threads() {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  std::vector<ThreadInfo> out;
  for (const auto& [tid, q] : d.queues) {
    std::lock_guard ql(q->m);
    out.push_back(ThreadInfo{tid, q->name, q->messages.size(), q->taken.load(), q->dispatched.load()});
  }
  return out;
}

std::optional<DWORD> find_thread(std::string_view name) {
  // Works on the copy that threads() made, so no lock is held here. Among equal names the lowest
  // thread id wins, as the map is sorted by it.
  for (const auto& t : threads()) {
    if (t.name == name) return t.thread_id;
  }
  return std::nullopt;
}

bool sync_thread(DWORD thread_id, std::chrono::milliseconds timeout) {
  auto& d = desktop();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  static std::atomic<LPARAM> next_marker{0x4B56};
  // For a thread that takes messages in order, the first marker leaving the queue shows that
  // earlier messages were taken, but the last may still be in progress. Taking the second shows
  // that the thread came back for more.
  for (int round = 0; round < 2; ++round) {
    std::shared_ptr<ThreadQueue> q;
    const LPARAM marker = next_marker.fetch_add(1);
    {
      std::lock_guard lock(d.m);
      auto it = d.queues.find(thread_id);
      if (it == d.queues.end()) return false;
      // This reference keeps the queue valid for the checks below even if the thread ends during
      // the wait.
      q = it->second;
      MSG msg{};
      msg.message = WM_NULL;
      msg.lParam = marker;
      msg.time = tick_count();
      if (!d.post_locked(thread_id, msg)) return false;
    }
    d.bump();
    // Both rounds share one deadline, so the second gets only what the first left over; the clamp
    // below keeps an overrun from becoming a negative timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const bool taken = wait_until(
        [&] {
          std::lock_guard ql(q->m);
          // A dead thread cleared its messages, so waiting stops at once; the check after the wait
          // turns this into false.
          if (!q->alive) return true;
          return std::none_of(q->messages.begin(), q->messages.end(), [&](const MSG& m) {
            return m.message == WM_NULL && m.lParam == marker;
          });
        },
        std::max(left, std::chrono::milliseconds(0)));
    std::lock_guard ql(q->m);
    if (!taken || !q->alive) return false;
  }
  return true;
}

// ---- processes and windows ----

DWORD open_process(const ProcessOptions& options) {
  auto& d = desktop();
  DWORD pid = 0;
  {
    std::lock_guard lock(d.m);
    pid = d.new_id();
    d.processes[pid] = Process{pid, options.image_path, options.protected_process, true};
  }
  d.bump();
  return pid;
}

void end_process(DWORD pid) {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  auto it = d.processes.find(pid);
  if (it == d.processes.end()) return;
  // The entry stays in the table marked as not alive instead of being erased, while the windows
  // are closed at once.
  it->second.alive = false;
  std::vector<std::uint64_t> ids;
  for (const auto& [id, w] : d.windows) {
    if (w.pid == pid) ids.push_back(id);
  }
  for (auto id : ids) d.close_window_locked(id);
  d.bump();
}

void set_process_image(DWORD pid, std::u16string image_path) {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  auto it = d.processes.find(pid);
  if (it != d.processes.end()) it->second.image_path = std::move(image_path);
}

std::size_t open_process_handles() {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  return d.process_handles.size();
}

DWORD own_process_id() {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  return d.own_pid;
}

HWND open_window(const WindowOptions& options) {
  auto& d = desktop();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(d.m);
    Window w;
    w.id = id = d.new_handle();
    w.pid = options.pid;
    // A fresh id stands for a thread without a queue, so messages posted to such a window's thread
    // are refused.
    w.tid = options.thread_id != 0 ? options.thread_id : d.new_id();
    w.title = options.title;
    w.class_name = options.class_name;
    w.rect = options.rect;
    w.visible = options.visible;
    w.iconic = options.iconic;
    w.style = WS_OVERLAPPEDWINDOW | (options.visible ? WS_VISIBLE : 0) | (options.iconic ? WS_MINIMIZE : 0);
    // Must be stored before raise_locked and set_foreground_locked, which look the window up by id
    // and skip or ignore an unknown one.
    d.windows[id] = std::move(w);
    d.zorder.push_back(id);
    d.raise_locked(id);
    if (options.foreground) d.set_foreground_locked(id);
  }
  d.bump();
  return handle_from_value<HWND>(id);
}

void close_window(HWND hwnd) {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  d.close_window_locked(handle_value(hwnd));
}

void set_title(HWND hwnd, std::u16string title) {
  auto& d = desktop();
  {
    std::lock_guard lock(d.m);
    if (Window* w = d.window_locked(hwnd)) w->title = std::move(title);
  }
  d.bump();
}

void set_iconic(HWND hwnd, bool iconic) {
  auto& d = desktop();
  {
    std::lock_guard lock(d.m);
    if (Window* w = d.window_locked(hwnd)) {
      w->iconic = iconic;
      // The style bit has to follow the iconic flag, since window information reports both.
      w->style = iconic ? (w->style | WS_MINIMIZE) : (w->style & ~static_cast<LONG_PTR>(WS_MINIMIZE));
    }
  }
  d.bump();
}

void set_foreground(HWND hwnd) {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  const auto id = handle_value(hwnd);
  // An unknown or closed handle clears the foreground instead of leaving the previous window in
  // front.
  d.set_foreground_locked(d.window_locked(id) ? id : 0);
}

HWND foreground() {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  return handle_from_value<HWND>(d.foreground);
}

namespace {
// Copies the values, so callers can read them after m is released, while the window changes or
// closes.
WindowInfo info_of(const Window& w) {
  WindowInfo i;
  i.hwnd = handle_from_value<HWND>(w.id);
  i.pid = w.pid;
  i.thread_id = w.tid;
  i.title = w.title;
  i.class_name = w.class_name;
  i.visible = w.visible;
  i.iconic = w.iconic;
  i.topmost = w.topmost;
  i.style = w.style;
  i.ex_style = w.ex_style;
  i.rect = w.rect;
  i.show_window_calls = w.show_window_calls;
  i.bring_to_top_calls = w.bring_to_top_calls;
  i.set_window_pos_calls = w.set_window_pos_calls;
  i.last_show_command = w.last_show_command;
  return i;
}
}  // namespace

std::optional<WindowInfo> window(HWND hwnd) {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  if (const Window* w = d.window_locked(hwnd)) return info_of(*w);
  return std::nullopt;
}

std::vector<WindowInfo> windows() {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  std::vector<WindowInfo> out;
  // Walks the z-order rather than the map, so the result is listed front first.
  for (auto id : d.zorder) {
    if (const Window* w = d.window_locked(id)) out.push_back(info_of(*w));
  }
  return out;
}

std::vector<ReceivedItem> received(HWND hwnd) {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  if (const Window* w = d.window_locked(hwnd)) return w->received;
  return {};
}

std::u16string received_text(HWND hwnd) {
  std::u16string out;
  for (const auto& item : received(hwnd)) {
    // Joins typed and pasted text in order of arrival and skips key transitions, which carry no
    // text.
    if (item.kind != ReceivedItem::Kind::Key) out += item.text;
  }
  return out;
}

void clear_received(HWND hwnd) {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  if (Window* w = d.window_locked(hwnd)) w->received.clear();
}

// ---- clipboard ----

void set_clipboard_data(UINT format, std::u16string data) {
  auto& d = desktop();
  {
    std::lock_guard lock(d.m);
    if (format == CF_UNICODETEXT) {
      // Unicode clipboard text ends at its first NUL, so "ab", NUL, "cd" is stored as "ab". Data
      // in other formats keeps its NULs.
      const auto nul = data.find(u'\0');
      if (nul != std::u16string::npos) data.resize(nul);
    }
    // New data replaces every format, so exactly one remains afterwards.
    d.clipboard.clear();
    d.clipboard[format] = std::move(data);
    ++d.clipboard_sequence;
  }
  d.bump();
}

void set_clipboard_text(std::u16string text) { set_clipboard_data(CF_UNICODETEXT, std::move(text)); }

void clear_clipboard() {
  auto& d = desktop();
  {
    std::lock_guard lock(d.m);
    d.clipboard.clear();
    ++d.clipboard_sequence;
  }
  d.bump();
}

std::optional<std::u16string> clipboard_text() {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  auto it = d.clipboard.find(CF_UNICODETEXT);
  if (it == d.clipboard.end()) return std::nullopt;
  return it->second;
}

std::vector<UINT> clipboard_formats() {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  std::vector<UINT> out;
  for (const auto& [format, data] : d.clipboard) out.push_back(format);
  return out;
}

void set_clipboard_busy(bool busy) {
  auto& d = desktop();
  {
    std::lock_guard lock(d.m);
    d.clipboard_busy = busy;
  }
  d.bump();
}

// ---- SendInput log ----

std::vector<InputRecord> sent_inputs() {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  return d.input_log;
}

void clear_sent_inputs() {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  d.input_log.clear();
}

// ---- monitors and cursor ----

HMONITOR add_monitor(const MonitorOptions& options) {
  auto& d = desktop();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(d.m);
    Monitor mon;
    mon.id = id = d.new_handle();
    mon.rect = options.rect;
    // Without a given work area, 48 is taken off the bottom: 0 to 1080 becomes 0 to 1032. For a
    // height of 30 the maximum gives 0 instead of -18, an empty area rather than an inverted one.
    mon.work = options.work.value_or(RECT{options.rect.left, options.rect.top, options.rect.right,
                                          std::max(options.rect.top, options.rect.bottom - 48)});
    mon.dpi = options.dpi;
    // The first monitor becomes primary whatever the options say, and a new primary demotes the
    // others, so no two are primary at once.
    mon.primary = options.primary || d.monitors.empty();
    if (mon.primary) {
      for (auto& other : d.monitors) other.primary = false;
    }
    d.monitors.push_back(mon);
  }
  d.bump();
  return handle_from_value<HMONITOR>(id);
}

void clear_monitors() {
  auto& d = desktop();
  {
    std::lock_guard lock(d.m);
    d.monitors.clear();
  }
  d.bump();
}

void set_cursor_pos(std::optional<POINT> pos) {
  auto& d = desktop();
  {
    std::lock_guard lock(d.m);
    // With no position, hotkey messages keep the point 0, 0 that they were initialized with.
    d.cursor = pos;
  }
  d.bump();
}

// ---- hooks ----

std::vector<HookInfo> hooks() {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  std::vector<HookInfo> out;
  for (const auto& h : d.hooks) {
    out.push_back(HookInfo{h.id, h.event_min, h.event_max, h.process_id, h.thread_id, h.flags, h.owner_tid,
                           h.delivered});
  }
  return out;
}

// ---- failures and counters ----

void fail(std::string_view call, DWORD error, int times) {
  auto c = call_from_name(call);
  if (!c || times == 0) return;
  auto& d = desktop();
  std::lock_guard lock(d.m);
  // Only a newly inserted call raises the counter. Arming the same call again replaces its error
  // and count, and a second increment would keep enter() off its fast path after the entry is used
  // up.
  if (d.failures.insert_or_assign(*c, Failure{error, times}).second) d.armed_failures.fetch_add(1);
}

void clear_failures() {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  d.failures.clear();
  // Reset under the same lock as the map, so the counter and the number of entries agree again
  // before another failure is armed.
  d.armed_failures = 0;
  d.send_input_limit.reset();
}

void limit_send_input(UINT inserted, int times, DWORD error) {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  if (times == 0) {
    d.send_input_limit.reset();
    return;
  }
  d.send_input_limit = SendInputLimit{inserted, times, error};
}

std::uint64_t call_count(std::string_view call) {
  auto c = call_from_name(call);
  // An unknown name gives 0, just like a call that was never made, so a misspelled name is not
  // reported.
  if (!c) return 0;
  return desktop().call_counts[static_cast<std::size_t>(*c)].load();
}

}  // namespace kestavion_platform::virtual_desktop
