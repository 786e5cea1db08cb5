// Windows, the foreground, WinEvent hooks, monitors, DPI and the cursor.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "kestavion_platform/win32.hpp"
#include "real_backend.hpp"
#include "virtual_desktop_impl.hpp"

namespace kestavion_platform::win32 {

using vdesk::Call;
using vdesk::desktop;
using vdesk::fail_with;
using vdesk::Window;

// Answers Win32 window, foreground, event hook, monitor, DPI and cursor calls from one shared
// in-memory desktop, or from a real display where real_backend supplies one. Each function passes
// d.enter before it uses that state, and an error from there ends the call at once. Functions that
// serve both sources test the handle with real_window first and look it up in the virtual desktop
// otherwise. Virtual state is read and changed while d.m is held, and d.bump is called only after
// that lock has been released.
HWND CreateWindowExW(DWORD dwExStyle, const WCHAR* lpClassName, const WCHAR* lpWindowName, DWORD dwStyle, int X,
                     int Y, int nWidth, int nHeight, HWND hWndParent, HMENU, HINSTANCE, void*) {
  auto& d = desktop();
  if (auto e = d.enter(Call::CreateWindowExW)) return fail_with<HWND>(*e, nullptr);
  d.own_queue();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(d.m);
    Window w;
    w.id = id = d.new_handle();
    w.pid = d.own_pid;
    // The creating thread becomes the owner: DestroyWindow compares its caller with this id, and
    // GetWindowThreadProcessId returns it.
    w.tid = vdesk::current_thread_id();
    if (lpClassName) w.class_name = lpClassName;
    if (lpWindowName) w.title = lpWindowName;
    w.style = static_cast<LONG_PTR>(dwStyle);
    w.ex_style = static_cast<LONG_PTR>(dwExStyle);
    // These three flags repeat bits of the style words just stored. ShowWindow and SetWindowPos
    // later work on the flags, so both forms have to start out equal.
    w.visible = (dwStyle & WS_VISIBLE) != 0;
    w.iconic = (dwStyle & WS_MINIMIZE) != 0;
    w.topmost = (dwExStyle & WS_EX_TOPMOST) != 0;
    // Right and bottom lie one past the last pixel: X 10 with nWidth 100 gives left 10 and right
    // 110.
    w.rect = RECT{X, Y, X + nWidth, Y + nHeight};
    w.message_only = hWndParent == HWND_MESSAGE;
    // A message-only window starts hidden even if dwStyle holds WS_VISIBLE, and it is not entered
    // in zorder, the list FindWindowW walks. Its handle still works, because it is stored in
    // windows like the others.
    if (w.message_only) {
      w.visible = false;
      d.windows[id] = std::move(w);
    } else {
      d.windows[id] = std::move(w);
      // The end of zorder is the bottom of the stack, as the HWND_BOTTOM case in SetWindowPos
      // shows. The window enters there and raise_locked then moves it up.
      d.zorder.push_back(id);
      d.raise_locked(id);
    }
  }
  d.bump();
  return handle_from_value<HWND>(id);
}

// Only the thread that created a window may destroy it. The lookup comes first, so an unknown
// handle reports ERROR_INVALID_WINDOW_HANDLE, while a known window of another thread reports
// ERROR_ACCESS_DENIED.
BOOL DestroyWindow(HWND hWnd) {
  auto& d = desktop();
  if (auto e = d.enter(Call::DestroyWindow)) return fail_with(*e, FALSE);
  const DWORD me = vdesk::current_thread_id();
  std::lock_guard lock(d.m);
  const Window* w = d.window_locked(hWnd);
  if (!w) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  if (w->tid != me) return fail_with(ERROR_ACCESS_DENIED, FALSE);
  d.close_window_locked(handle_value(hWnd));
  return TRUE;
}

// Walks zorder from its front, so of several matches the one nearest the top wins. A null class or
// title matches everything, and two nulls return the first listed window. Finding nothing yields
// null without reporting an error.
HWND FindWindowW(const WCHAR* lpClassName, const WCHAR* lpWindowName) {
  auto& d = desktop();
  if (auto e = d.enter(Call::FindWindowW)) return fail_with<HWND>(*e, nullptr);
  std::lock_guard lock(d.m);
  for (auto id : d.zorder) {
    const Window* w = d.window_locked(id);
    // An id in zorder that no longer resolves to a window is passed over and does not end the
    // search.
    if (!w) continue;
    if (lpClassName && w->class_name != lpClassName) continue;
    if (lpWindowName && w->title != lpWindowName) continue;
    return handle_from_value<HWND>(id);
  }
  return nullptr;
}

HWND GetForegroundWindow() {
  auto& d = desktop();
  if (auto e = d.enter(Call::GetForegroundWindow)) return fail_with<HWND>(*e, nullptr);
  // With a real display the virtual foreground is not consulted at all, even when the real one has
  // no active window.
  if (auto* real = real_backend::desktop()) {
    // One of our own windows is no target for what the program types or pastes.
    const auto active = real->active_window();
    if (active == 0 || real->window_pid(active) == GetCurrentProcessId()) return nullptr;
    // The X id is wrapped as a handle so that later calls can recognise it through real_window and
    // send it back to the display.
    return real_backend::window_handle(active);
  }
  std::lock_guard lock(d.m);
  return handle_from_value<HWND>(d.foreground);
}

BOOL SetForegroundWindow(HWND hWnd) {
  auto& d = desktop();
  if (auto e = d.enter(Call::SetForegroundWindow)) return fail_with(*e, FALSE);
  // No separate existence check is made here: a failed activation is itself reported as an invalid
  // handle.
  if (auto x = real_backend::real_window(hWnd)) {
    return real_backend::desktop()->activate_window(*x) ? TRUE : fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  }
  std::lock_guard lock(d.m);
  if (!d.window_locked(hWnd)) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  d.set_foreground_locked(handle_value(hWnd));
  return TRUE;
}

namespace {
// A real window, when it still exists: its X id.
std::optional<std::uint64_t> existing_real(HWND hWnd) {
  // The result is empty for a virtual handle as well as for a vanished real window. Callers
  // therefore ask real_window first and treat an empty answer from here as "gone".
  auto x = real_backend::real_window(hWnd);
  if (x && !real_backend::desktop()->window_exists(*x)) return std::nullopt;
  return x;
}

// Shared body of IsWindow, IsIconic and IsWindowVisible: one predicate for the virtual window, one
// for the real display. A missing window and a false predicate both return FALSE, and only the
// missing one reports an error. The virtual predicate runs while d.m is held.
template <class F, class R>
BOOL window_flag(Call call, HWND hWnd, F flag, R real_flag) {
  auto& d = desktop();
  if (auto e = d.enter(call)) return fail_with(*e, FALSE);
  if (real_backend::real_window(hWnd)) {
    const auto x = existing_real(hWnd);
    if (!x) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    return real_flag(*real_backend::desktop(), *x) ? TRUE : FALSE;
  }
  std::lock_guard lock(d.m);
  const Window* w = d.window_locked(hWnd);
  if (!w) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  return flag(*w) ? TRUE : FALSE;
}
}  // namespace

BOOL IsWindow(HWND hWnd) {
  // Both predicates are constantly true because window_flag has already turned an unknown window
  // into a failure before it calls them.
  return window_flag(Call::IsWindow, hWnd, [](const Window&) { return true; }, [](real::Desktop&, std::uint64_t) { return true; });
}
BOOL IsIconic(HWND hWnd) {
  return window_flag(Call::IsIconic, hWnd, [](const Window& w) { return w.iconic; },
                     [](real::Desktop& r, std::uint64_t x) { return r.window_iconic(x); });
}
BOOL IsWindowVisible(HWND hWnd) {
  return window_flag(Call::IsWindowVisible, hWnd, [](const Window& w) { return w.visible; },
                     [](real::Desktop& r, std::uint64_t x) { return r.window_visible(x); });
}

// The result is the visibility before the call, not success: showing a hidden window returns FALSE
// although it worked. The reported error tells that apart from a bad handle.
BOOL ShowWindow(HWND hWnd, int nCmdShow) {
  auto& d = desktop();
  if (auto e = d.enter(Call::ShowWindow)) return fail_with(*e, FALSE);
  if (real_backend::real_window(hWnd)) {
    // Another program's window: restored or minimised through the window manager, never hidden.
    const auto x = existing_real(hWnd);
    if (!x) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    auto& real = *real_backend::desktop();
    // Has to be read before show_window below changes the state it reports.
    const BOOL visible = real.window_visible(*x) ? TRUE : FALSE;
    // Commands in neither list, SW_HIDE among them, leave the real window as it is and still
    // return its visibility.
    if (nCmdShow == SW_SHOWNORMAL || nCmdShow == SW_RESTORE || nCmdShow == SW_SHOW || nCmdShow == SW_MAXIMIZE) {
      real.show_window(*x, true);
    } else if (nCmdShow == SW_MINIMIZE || nCmdShow == SW_SHOWMINIMIZED || nCmdShow == SW_SHOWMINNOACTIVE) {
      real.show_window(*x, false);
    }
    return visible;
  }
  BOOL was_visible = FALSE;
  {
    std::lock_guard lock(d.m);
    Window* w = d.window_locked(hWnd);
    if (!w) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    was_visible = w->visible ? TRUE : FALSE;
    // Counted for each call that finds its window, even when the command changes nothing.
    ++w->show_window_calls;
    w->last_show_command = nCmdShow;
    // SW_SHOW falls to the default, which leaves iconic alone: a minimised window stays minimised
    // under SW_SHOW, while SW_RESTORE clears the flag. Minimising also sets visible, so a hidden
    // window becomes visible and iconic.
    switch (nCmdShow) {
      case SW_HIDE: w->visible = false; break;
      case SW_SHOWNORMAL:
      case SW_RESTORE:
      case SW_MAXIMIZE: w->visible = true, w->iconic = false; break;
      case SW_SHOWMINIMIZED:
      case SW_MINIMIZE:
      case SW_SHOWMINNOACTIVE: w->visible = true, w->iconic = true; break;
      default: w->visible = true; break;
    }
    // Clears the two bits and sets them again from the flags, keeping all other style bits, so
    // GetWindowLongPtrW agrees with IsWindowVisible and IsIconic. After SW_MINIMIZE both bits are
    // set; after SW_HIDE the visible bit is gone and the minimise bit follows iconic.
    w->style = (w->style & ~static_cast<LONG_PTR>(WS_VISIBLE | WS_MINIMIZE)) | (w->visible ? WS_VISIBLE : 0) |
               (w->iconic ? WS_MINIMIZE : 0);
  }
  d.bump();
  return was_visible;
}

BOOL BringWindowToTop(HWND hWnd) {
  auto& d = desktop();
  if (auto e = d.enter(Call::BringWindowToTop)) return fail_with(*e, FALSE);
  if (real_backend::real_window(hWnd)) {
    const auto x = existing_real(hWnd);
    if (!x) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    // Success is reported once the window is known to exist; raise_window gives no result that is
    // looked at.
    real_backend::desktop()->raise_window(*x);
    return TRUE;
  }
  {
    std::lock_guard lock(d.m);
    Window* w = d.window_locked(hWnd);
    if (!w) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    ++w->bring_to_top_calls;
    // Changes the stacking only. The foreground is set by SetForegroundWindow, or by SetWindowPos
    // when it activates.
    d.raise_locked(w->id);
  }
  d.bump();
  return TRUE;
}

// Returns the thread id and stores the process id only if the caller passed a pointer. When the
// call fails, the caller's variable keeps its old content.
DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId) {
  auto& d = desktop();
  if (auto e = d.enter(Call::GetWindowThreadProcessId)) return fail_with(*e, DWORD{0});
  if (real_backend::real_window(hWnd)) {
    // X knows no threads: the process id stands in for the thread's (the window id without one).
    const auto x = existing_real(hWnd);
    if (!x) return fail_with(ERROR_INVALID_WINDOW_HANDLE, DWORD{0});
    const DWORD pid = real_backend::desktop()->window_pid(*x);
    if (lpdwProcessId) *lpdwProcessId = pid;
    // A process id of 4242 is returned as the thread id too. If the display reports 0, the caller
    // receives 0 as process id and the low 32 bits of the window id as thread id.
    return pid ? pid : static_cast<DWORD>(*x);
  }
  std::lock_guard lock(d.m);
  const Window* w = d.window_locked(hWnd);
  if (!w) return fail_with(ERROR_INVALID_WINDOW_HANDLE, DWORD{0});
  if (lpdwProcessId) *lpdwProcessId = w->pid;
  return w->tid;
}

// Counts UTF-16 units without the terminator, so a buffer for GetWindowTextW needs one more. Zero
// can mean an empty title or a failure, which the reported error tells apart.
int GetWindowTextLengthW(HWND hWnd) {
  auto& d = desktop();
  if (auto e = d.enter(Call::GetWindowTextLengthW)) return fail_with(*e, 0);
  if (auto x = real_backend::real_window(hWnd)) {
    const auto title = real_backend::desktop()->window_title(*x);
    if (!title) return fail_with(ERROR_INVALID_WINDOW_HANDLE, 0);
    return static_cast<int>(title->size());
  }
  std::lock_guard lock(d.m);
  const Window* w = d.window_locked(hWnd);
  if (!w) return fail_with(ERROR_INVALID_WINDOW_HANDLE, 0);
  return static_cast<int>(w->title.size());
}

int GetWindowTextW(HWND hWnd, WCHAR* lpString, int nMaxCount) {
  auto& d = desktop();
  // Done before anything can fail, so the caller finds an empty, terminated string in the buffer
  // even after an injected error or a bad handle.
  if (lpString && nMaxCount > 0) lpString[0] = u'\0';
  if (auto e = d.enter(Call::GetWindowTextW)) return fail_with(*e, 0);
  const auto copy = [&](const std::u16string& title) {
    if (!lpString || nMaxCount <= 0) return 0;
    // nMaxCount includes the terminator: "Hello" with nMaxCount 4 gives min(5, 3) = 3, so "Hel"
    // and a terminator are written and 3 is returned. The check above keeps nMaxCount - 1 from
    // being negative, which the cast to size_t would turn into a huge number.
    const auto n = std::min<std::size_t>(title.size(), static_cast<std::size_t>(nMaxCount - 1));
    std::copy_n(title.begin(), n, lpString);
    lpString[n] = u'\0';
    return static_cast<int>(n);
  };
  if (auto x = real_backend::real_window(hWnd)) {
    const auto title = real_backend::desktop()->window_title(*x);
    if (!title) return fail_with(ERROR_INVALID_WINDOW_HANDLE, 0);
    return copy(*title);
  }
  std::lock_guard lock(d.m);
  const Window* w = d.window_locked(hWnd);
  if (!w) return fail_with(ERROR_INVALID_WINDOW_HANDLE, 0);
  return copy(w->title);
}

BOOL SetWindowTextW(HWND hWnd, const WCHAR* lpString) {
  auto& d = desktop();
  if (auto e = d.enter(Call::SetWindowTextW)) return fail_with(*e, FALSE);
  {
    std::lock_guard lock(d.m);
    Window* w = d.window_locked(hWnd);
    if (!w) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    // A null string clears the title; building a string from a null pointer would be undefined.
    w->title = lpString ? lpString : u"";
  }
  d.bump();
  return TRUE;
}

LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) {
  auto& d = desktop();
  if (auto e = d.enter(Call::GetWindowLongPtrW)) return fail_with(*e, LONG_PTR{0});
  std::lock_guard lock(d.m);
  const Window* w = d.window_locked(hWnd);
  if (!w) return fail_with(ERROR_INVALID_WINDOW_HANDLE, LONG_PTR{0});
  if (nIndex == GWL_STYLE) return w->style;
  if (nIndex == GWL_EXSTYLE) return w->ex_style;
  // Only the two style words are kept. Since 0 is also a valid style value, callers need the error
  // code to tell the two apart.
  return fail_with(ERROR_INVALID_INDEX, LONG_PTR{0});
}

LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  auto& d = desktop();
  if (auto e = d.enter(Call::SetWindowLongPtrW)) return fail_with(*e, LONG_PTR{0});
  LONG_PTR previous = 0;
  {
    std::lock_guard lock(d.m);
    Window* w = d.window_locked(hWnd);
    if (!w) return fail_with(ERROR_INVALID_WINDOW_HANDLE, LONG_PTR{0});
    if (nIndex == GWL_STYLE) {
      // exchange stores the new word and hands back the old one in a single step, which becomes
      // the return value.
      previous = std::exchange(w->style, dwNewLong);
    } else if (nIndex == GWL_EXSTYLE) {
      previous = std::exchange(w->ex_style, dwNewLong);
    } else {
      return fail_with(ERROR_INVALID_INDEX, LONG_PTR{0});
    }
  }
  d.bump();
  return previous;
}

// The steps run in a fixed order: position, size, visibility, stacking, activation. Later steps
// build on earlier ones, as size is measured from the new corner and activation depends on the new
// visibility.
BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
  auto& d = desktop();
  if (auto e = d.enter(Call::SetWindowPos)) return fail_with(*e, FALSE);
  {
    std::lock_guard lock(d.m);
    Window* w = d.window_locked(hWnd);
    if (!w) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    ++w->set_window_pos_calls;
    if (!(uFlags & SWP_NOMOVE)) {
      // A move keeps the size, so it is taken from the old rectangle first: (0, 0, 100, 50) moved
      // to 10, 20 becomes (10, 20, 110, 70).
      const LONG width = w->rect.right - w->rect.left;
      const LONG height = w->rect.bottom - w->rect.top;
      w->rect = RECT{X, Y, X + width, Y + height};
    }
    if (!(uFlags & SWP_NOSIZE)) {
      // Measured from the corner as it is now, moved or not: cx 200 and cy 80 at corner 10, 20
      // give right 210 and bottom 100.
      w->rect.right = w->rect.left + cx;
      w->rect.bottom = w->rect.top + cy;
    }
    if (uFlags & SWP_SHOWWINDOW) w->visible = true;
    // Applied second, so hiding wins if both flags are given.
    if (uFlags & SWP_HIDEWINDOW) w->visible = false;
    const auto id = w->id;
    if (!(uFlags & SWP_NOZORDER)) {
      // The topmost flag and its ex_style bit change together, and before the window is restacked
      // below.
      if (hWndInsertAfter == HWND_TOPMOST) {
        w->topmost = true;
        w->ex_style |= WS_EX_TOPMOST;
      } else if (hWndInsertAfter == HWND_NOTOPMOST) {
        w->topmost = false;
        w->ex_style &= ~static_cast<LONG_PTR>(WS_EX_TOPMOST);
      }
      if (hWndInsertAfter == HWND_BOTTOM) {
        // The id is removed before it is appended, otherwise the window would be listed twice.
        std::erase(d.zorder, id);
        d.zorder.push_back(id);
      } else {
        d.raise_locked(id);
      }
    }
    // Without SWP_NOACTIVATE the window is activated, unless it refuses activation.
    if (!(uFlags & SWP_NOACTIVATE) && !(w->ex_style & WS_EX_NOACTIVATE) && w->visible) {
      d.set_foreground_locked(id);
    }
  }
  d.bump();
  return TRUE;
}

BOOL GetWindowRect(HWND hWnd, RECT* lpRect) {
  auto& d = desktop();
  if (auto e = d.enter(Call::GetWindowRect)) return fail_with(*e, FALSE);
  if (auto x = real_backend::real_window(hWnd)) {
    const auto r = real_backend::desktop()->window_rect(*x);
    if (!r) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    // The handle is judged before the pointer here and in the virtual branch, so a bad handle with
    // a null pointer reports the handle.
    if (!lpRect) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
    *lpRect = RECT{r->left, r->top, r->right, r->bottom};
    return TRUE;
  }
  std::lock_guard lock(d.m);
  const Window* w = d.window_locked(hWnd);
  if (!w) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  if (!lpRect) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  *lpRect = w->rect;
  return TRUE;
}

HWINEVENTHOOK SetWinEventHook(DWORD eventMin, DWORD eventMax, HMODULE hmodWinEventProc, WINEVENTPROC pfnWinEventProc,
                              DWORD idProcess, DWORD idThread, DWORD dwFlags) {
  auto& d = desktop();
  if (auto e = d.enter(Call::SetWinEventHook)) return fail_with<HWINEVENTHOOK>(*e, nullptr);
  // Equal bounds are accepted and select a single event.
  if (!pfnWinEventProc || eventMin > eventMax) return fail_with<HWINEVENTHOOK>(ERROR_INVALID_PARAMETER, nullptr);
  // An in-context hook is refused without a module. The module is only checked here and not stored
  // with the hook.
  if ((dwFlags & WINEVENT_INCONTEXT) && !hmodWinEventProc) {
    return fail_with<HWINEVENTHOOK>(ERROR_HOOK_NEEDS_HMOD, nullptr);
  }
  d.own_queue();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(d.m);
    vdesk::Hook h;
    h.id = id = d.new_handle();
    h.event_min = eventMin;
    h.event_max = eventMax;
    h.proc = pfnWinEventProc;
    h.process_id = idProcess;
    h.thread_id = idThread;
    h.flags = dwFlags;
    // Records which thread installed the hook, separately from thread_id, which holds the caller's
    // filter.
    h.owner_tid = vdesk::current_thread_id();
    d.hooks.push_back(h);
  }
  d.bump();
  return handle_from_value<HWINEVENTHOOK>(id);
}

BOOL UnhookWinEvent(HWINEVENTHOOK hWinEventHook) {
  auto& d = desktop();
  if (auto e = d.enter(Call::UnhookWinEvent)) return fail_with(*e, FALSE);
  {
    std::lock_guard lock(d.m);
    const auto id = handle_value(hWinEventHook);
    // No erased entry means the handle is unknown or was already unhooked, so a second call with
    // the same handle fails.
    if (std::erase_if(d.hooks, [&](const vdesk::Hook& h) { return h.id == id; }) == 0) {
      return fail_with(ERROR_INVALID_HANDLE, FALSE);
    }
  }
  d.bump();
  return TRUE;
}

namespace {
// Right and bottom are exclusive, so neighbouring monitors share no point: with 0 to 1920 and 1920
// to 3840, x = 1920 belongs to the second only.
bool contains(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }
// Distance in pixels to the nearest pixel inside, 0 for a point within. The + 1 is there because
// right is exclusive: with left 0 and right 1920, both x = -1 and x = 1920 are 1 away. Offsets of
// 3 and 4 combine to 5.
double distance(const RECT& r, POINT p) {
  const double dx = p.x < r.left ? r.left - p.x : (p.x >= r.right ? p.x - r.right + 1 : 0);
  const double dy = p.y < r.top ? r.top - p.y : (p.y >= r.bottom ? p.y - r.bottom + 1 : 0);
  return std::hypot(dx, dy);
}
}  // namespace

namespace {

// The monitors as they are now: the virtual desktop's, or the real display's under tagged handles.
struct MonitorNow {
  std::uint64_t id = 0;
  RECT rect{};
  RECT work{};
  UINT dpi = USER_DEFAULT_SCREEN_DPI;
  // Differs from dpi only for real monitors; a virtual one has a single value that fills both
  // fields.
  UINT raw_dpi = USER_DEFAULT_SCREEN_DPI;
  bool primary = false;
};

// Returns copies, so callers search and compare without holding d.m, and a change to the desktop
// meanwhile does not disturb them.
std::vector<MonitorNow> monitors_now() {
  std::vector<MonitorNow> out;
  if (auto* real = real_backend::desktop()) {
    std::uint64_t index = 0;
    for (const auto& m : real->monitors()) {
      // The id is the tag combined with the position counted from 1, so the second monitor gets
      // the tag with 2. It therefore names a place in the listing and refers to another monitor if
      // the order changes.
      out.push_back(MonitorNow{real_backend::kMonitorTag | ++index, RECT{m.rect.left, m.rect.top, m.rect.right, m.rect.bottom},
                               RECT{m.work.left, m.work.top, m.work.right, m.work.bottom}, m.dpi, m.raw_dpi, m.primary});
    }
    return out;
  }
  auto& d = desktop();
  std::lock_guard lock(d.m);
  for (const auto& mon : d.monitors) out.push_back(MonitorNow{mon.id, mon.rect, mon.work, mon.dpi, mon.dpi, mon.primary});
  return out;
}

}  // namespace

HMONITOR MonitorFromPoint(POINT pt, DWORD dwFlags) {
  auto& d = desktop();
  if (auto e = d.enter(Call::MonitorFromPoint)) return fail_with<HMONITOR>(*e, nullptr);
  const auto monitors = monitors_now();
  // A monitor that contains the point wins whatever dwFlags says; the flags only matter for points
  // outside all of them.
  for (const auto& mon : monitors) {
    if (contains(mon.rect, pt)) return handle_from_value<HMONITOR>(mon.id);
  }
  if (dwFlags == MONITOR_DEFAULTTOPRIMARY) {
    for (const auto& mon : monitors) {
      if (mon.primary) return handle_from_value<HMONITOR>(mon.id);
    }
  }
  if (dwFlags == MONITOR_DEFAULTTONEAREST && !monitors.empty()) {
    // On equal distances min_element keeps the first, so the order of the listing decides. The
    // emptiness check above is needed because best is dereferenced.
    auto best = std::min_element(monitors.begin(), monitors.end(), [&](const auto& a, const auto& b) {
      return distance(a.rect, pt) < distance(b.rect, pt);
    });
    return handle_from_value<HMONITOR>(best->id);
  }
  // Reached with no fallback flag, with no primary monitor to fall back to, or with no monitors at
  // all. No error is reported.
  return nullptr;
}

BOOL GetMonitorInfoW(HMONITOR hMonitor, MONITORINFO* lpmi) {
  auto& d = desktop();
  if (auto e = d.enter(Call::GetMonitorInfoW)) return fail_with(*e, FALSE);
  // The caller must fill in cbSize beforehand; a wrong size is refused before the handle is looked
  // at.
  if (!lpmi || lpmi->cbSize != sizeof(MONITORINFO)) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  for (const auto& mon : monitors_now()) {
    if (mon.id != handle_value(hMonitor)) continue;
    lpmi->rcMonitor = mon.rect;
    lpmi->rcWork = mon.work;
    lpmi->dwFlags = mon.primary ? MONITORINFOF_PRIMARY : 0;
    return TRUE;
  }
  return fail_with(ERROR_INVALID_MONITOR_HANDLE, FALSE);
}

// Failures are returned as the HRESULT itself, not through fail_with. An unknown monitor and a
// null pointer both give E_INVALIDARG.
HRESULT GetDpiForMonitor(HMONITOR hmonitor, MONITOR_DPI_TYPE dpiType, UINT* dpiX, UINT* dpiY) {
  auto& d = desktop();
  if (auto e = d.enter(Call::GetDpiForMonitor)) return HRESULT_FROM_WIN32(*e);
  if (!dpiX || !dpiY) return E_INVALIDARG;
  for (const auto& mon : monitors_now()) {
    if (mon.id != handle_value(hmonitor)) continue;
    *dpiX = *dpiY = dpiType == MDT_EFFECTIVE_DPI ? mon.dpi : mon.raw_dpi;
    return S_OK;
  }
  return E_INVALIDARG;
}

BOOL GetCursorPos(POINT* lpPoint) {
  auto& d = desktop();
  if (auto e = d.enter(Call::GetCursorPos)) return fail_with(*e, FALSE);
  if (!lpPoint) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (auto* real = real_backend::desktop()) {
    const auto at = real->cursor();
    if (!at) return fail_with(ERROR_ACCESS_DENIED, FALSE);
    *lpPoint = POINT{at->first, at->second};
    return TRUE;
  }
  std::lock_guard lock(d.m);
  // The virtual cursor can be without a position, which fails with the same error as a real
  // display that cannot tell it.
  if (!d.cursor) return fail_with(ERROR_ACCESS_DENIED, FALSE);
  *lpPoint = *d.cursor;
  return TRUE;
}

}  // namespace kestavion_platform::win32
