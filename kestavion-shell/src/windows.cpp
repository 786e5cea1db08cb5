// Windows: the state the shell keeps, their windows on the virtual desktop, and the requests.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <type_traits>
#include <variant>

#include "core.hpp"
#include "http.hpp"
#include "kestavion_base/crypto.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"
#include "server.hpp"

namespace kestavion_shell {

namespace w = kestavion_platform::win32;
using detail::Core;
using detail::WindowRecord;

namespace {

constexpr std::string_view kTarget = "kestavion_shell::windows";

// Reads GetLastError itself, so it has to run straight after the failed call; another API call in
// between could replace the code it reports.
ShellError win32_error(std::string_view call) {
  return ShellError{fmt::format("{} failed (error {})", call, w::GetLastError())};
}

// The scale of the monitor at a logical point (the primary monitor's when none lies there).
double scale_at(LogicalPosition p) {
  // Effective DPI divided by the 96 of an unscaled screen: 144 gives 1.5, 120 gives 1.25. A failed
  // query or a DPI of 0 answers 1.0, so callers can multiply and divide by the result without
  // checking it.
  const w::POINT pt{static_cast<w::LONG>(std::lround(p.x)), static_cast<w::LONG>(std::lround(p.y))};
  w::HMONITOR mon = w::MonitorFromPoint(pt, w::MONITOR_DEFAULTTOPRIMARY);
  w::UINT dx = 0, dy = 0;
  if (!mon || w::GetDpiForMonitor(mon, w::MDT_EFFECTIVE_DPI, &dx, &dy) != w::S_OK || dx == 0) return 1.0;
  return static_cast<double>(dx) / w::USER_DEFAULT_SCREEN_DPI;
}

// Accepts 1 to 64 bytes. The loop variable is unsigned because isalnum is undefined for negative
// values, which a plain char holding a UTF-8 byte could be.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  for (unsigned char c : label) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

// ShowWindow's result says whether the window was visible, not whether the call worked.
std::expected<void, ShellError> show_window(w::HWND hwnd, int cmd) {
  // Clears the thread's last error first. Showing a window that was hidden returns false although
  // it worked, and an older error left in place would then be taken for this call's failure.
  w::SetLastError(0);
  if (!w::ShowWindow(hwnd, cmd) && w::GetLastError() != 0) return std::unexpected(win32_error("ShowWindow"));
  return {};
}

// The two zeros are a width and height that SWP_NOSIZE makes Windows ignore. Callers add
// SWP_NOZORDER to move only, or SWP_NOMOVE to change only the stacking order, and the arguments
// those flags cover are ignored in the same way.
std::expected<void, ShellError> set_pos(w::HWND hwnd, w::HWND after, int x, int y, w::UINT flags) {
  if (!w::SetWindowPos(hwnd, after, x, y, 0, 0, flags | w::SWP_NOSIZE)) return std::unexpected(win32_error("SetWindowPos"));
  return {};
}

Json position_json(LogicalPosition p) { return Json{{"x", p.x}, {"y", p.y}}; }

}  // namespace

namespace detail {

// The secret travels in the fragment, which a browser keeps to itself and leaves out of the HTTP
// request; script in the page can still read it.
std::string page_address(std::uint16_t port, std::string_view page, std::string_view secret) {
  return fmt::format("http://127.0.0.1:{}/{}#kv-secret={}", port, page, secret);
}

// Keeps the label-to-secret map in step with `windows`: create_window adds the entry,
// destroy_window removes it. The map has its own lock, so has_window, window_labels and
// label_for_secret can answer without going through the main loop. An existing entry for the label
// is overwritten.
void Core::register_secret(const std::string& label, std::string secret) {
  secrets_.write([&](auto& m) { m[label] = std::move(secret); });
}

void Core::unregister_secret(const std::string& label) {
  secrets_.write([&](auto& m) { m.erase(label); });
}

bool Core::has_window(std::string_view label) const {
  return secrets_.read([&](const auto& m) { return m.find(label) != m.end(); });
}

// Returns copies taken under the lock, so the list is a snapshot: a label in it may already be
// gone when the caller uses it.
std::vector<std::string> Core::window_labels() const {
  return secrets_.read([](const auto& m) {
    std::vector<std::string> out;
    for (const auto& [l, s] : m) out.push_back(l);
    return out;
  });
}

// Answers an empty string when the label has no secret, the loop gives no answer, or the window or
// its page is missing.
std::string Core::page_url(std::string_view label) {
  // The secret is copied out and the lock released before waiting for the main loop. create_window
  // and destroy_window take the write lock, so waiting for the loop with the read lock held could
  // deadlock.
  auto secret = secrets_.read([&](const auto& m) -> std::optional<std::string> {
    auto it = m.find(label);
    return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  if (!secret) return {};
  // `windows` is read inside a loop call because, unlike the secrets, it has no lock here. The
  // window may vanish between the two lookups, hence the second check for a missing entry.
  auto page = loop.call([&]() -> std::string {
    auto it = windows.find(label);
    return it == windows.end() ? std::string() : it->second.config.page;
  });
  if (!page || page->empty()) return {};
  return page_address(server->port(), *page, *secret);
}

std::optional<std::string> Core::label_for_secret(std::string_view secret) {
  return secrets_.read([&](const auto& m) -> std::optional<std::string> {
    std::optional<std::string> found;
    // Every secret is compared, whatever matched, so the time says nothing about which.
    for (const auto& [label, s] : m) {
      if (kestavion_base::crypto::constant_time_equal(kestavion_base::crypto::as_bytes(s),
                                                      kestavion_base::crypto::as_bytes(secret))) {
        found = label;
      }
    }
    return found;
  });
}

// The steps run inside a lambda called on the spot, so each early return still reaches the log
// line below with its error. The secret and the record are stored only once the native window
// exists; a failure before that leaves both maps unchanged.
std::expected<void, ShellError> Core::create_window(WindowConfig cfg) {
  auto result = [&]() -> std::expected<void, ShellError> {
    if (!valid_label(cfg.label)) return std::unexpected(ShellError{fmt::format("invalid window label '{}'", cfg.label)});
    if (windows.contains(cfg.label)) {
      return std::unexpected(ShellError{fmt::format("a window labelled '{}' already exists", cfg.label)});
    }
    // Port 0 counts as no server to load from and gives the same error as an unknown page. Assets
    // are looked up with a leading slash, so "index.html" is searched as "/index.html".
    if (!server->port() || !AssetServer(context, {}).has("/" + cfg.page)) {
      return std::unexpected(ShellError{fmt::format("page '{}' is not among the embedded assets", cfg.page)});
    }
    if (auto f = take_failure(cfg.label, "create")) return std::unexpected(ShellError{*f});
    // 32 random bytes, kept as hex text of 64 digits. If no random bytes can be had the window is
    // refused; there is no weaker fallback.
    std::array<std::uint8_t, 32> secret{};
    if (auto r = kestavion_base::crypto::random_bytes(secret); !r) {
      return std::unexpected(ShellError{"no random window secret: " + r.error().display()});
    }

    WindowRecord rec;
    rec.config = cfg;
    rec.secret = hex(secret);
    rec.size = cfg.size;
    rec.position = cfg.position;
    rec.visible = cfg.visible;
    rec.maximized = cfg.maximized;
    rec.always_on_top = cfg.always_on_top;

    // Sizes and positions are logical, CreateWindowExW takes pixels. At scale 1.5 a 920 x 640
    // window becomes 1380 x 960. Without a position the scale is taken at the origin, the same
    // point the centring below uses to find its monitor.
    const double s = scale_at(cfg.position.value_or(LogicalPosition{}));
    const int width = static_cast<int>(std::lround(cfg.size.width * s));
    const int height = static_cast<int>(std::lround(cfg.size.height * s));
    int x = 0, y = 0;
    if (cfg.position) {
      x = static_cast<int>(std::lround(cfg.position->x * s));
      y = static_cast<int>(std::lround(cfg.position->y * s));
    } else {
      // The structure's size must be filled in or GetMonitorInfoW fails. Centring uses the whole
      // monitor, not the work area: 1380 x 960 on 1920 x 1080 lands at x = 270, y = 60. If the
      // query fails the window opens at 0, 0.
      w::MONITORINFO mi{sizeof(w::MONITORINFO), {}, {}, 0};
      if (w::GetMonitorInfoW(w::MonitorFromPoint({0, 0}, w::MONITOR_DEFAULTTOPRIMARY), &mi)) {
        x = mi.rcMonitor.left + (mi.rcMonitor.right - mi.rcMonitor.left - width) / 2;
        y = mi.rcMonitor.top + (mi.rcMonitor.bottom - mi.rcMonitor.top - height) / 2;
      }
    }
    w::DWORD ex = 0;
    if (cfg.always_on_top) ex |= w::WS_EX_TOPMOST;
    if (cfg.transparent) ex |= w::WS_EX_LAYERED;
    if (!cfg.skip_taskbar) ex |= w::WS_EX_APPWINDOW;
    w::DWORD style = cfg.decorations ? w::WS_OVERLAPPEDWINDOW : w::WS_POPUP;
    if (cfg.visible) style |= w::WS_VISIBLE;
    const auto title = kestavion_base::utf::utf8_to_utf16_lossy(cfg.title);
    rec.hwnd = w::CreateWindowExW(ex, u"KestavionShellWindow", title.c_str(), style, x, y, width, height, nullptr,
                                  nullptr, nullptr, nullptr);
    if (!rec.hwnd) return std::unexpected(win32_error("CreateWindowExW"));
    // A hidden window is not brought to the front, whatever its focus setting says.
    const bool focus = cfg.visible && cfg.focus && cfg.focusable;
    // Must come before `rec` is moved into the map, and before present_window, so that
    // label_for_secret already knows the window when it is presented.
    register_secret(cfg.label, rec.secret);
    const auto hwnd = rec.hwnd;
    auto& stored = windows.emplace(cfg.label, std::move(rec)).first->second;
    present_window(stored);
    if (focus) w::SetForegroundWindow(hwnd);
    // Comes after the emplace because visibility_changed finds the record by its label and returns
    // silently when there is none.
    if (cfg.visible) visibility_changed(cfg.label);
    return {};
  }();
  log_request(cfg.label, "create", Json{{"page", cfg.page}, {"visible", cfg.visible}}, result);
  return result;
}

// The native window, record and secret go first and the Destroyed event comes last, so a handler
// that asks for this label finds no window. An unknown label is an error and sends no event.
std::expected<void, ShellError> Core::destroy_window(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return std::unexpected(ShellError{fmt::format("no window labelled '{}'", label)});
  w::DestroyWindow(it->second.hwnd);
  windows.erase(it);
  unregister_secret(label);
  // Closing the label's connections is queued on `io`, not done here. The label is captured by
  // copy because the queued work may run after the caller's string is gone.
  boost::asio::post(io, [this, label] { server->hub().close_label(label); });
  if (presenter) presenter->forget(label);
  log_request(label, "destroy", Json::object(), {});
  if (config.on_window_event) {
    // The handle holds only a weak reference, so a handler that stores it does not keep the core
    // alive.
    WindowHandle handle(weak_from_this(), label);
    WindowEvent event(WindowEvent::Kind::Destroyed);
    config.on_window_event(*facade, handle, event);
  }
  return {};
}

// The common path of the requests made through WindowHandle. A missing window is reported before
// take_failure is asked, and `op` runs only when neither stops it. Success and failure are both
// logged. The record passed to `op` is a reference into `windows`, so `op` must not keep it or
// erase the window.
std::expected<void, ShellError> Core::window_request(
    const std::string& label, std::string_view request, Json args,
    const std::function<std::expected<void, ShellError>(WindowRecord&)>& op) {
  auto result = [&]() -> std::expected<void, ShellError> {
    auto it = windows.find(label);
    if (it == windows.end()) return std::unexpected(ShellError{fmt::format("no window labelled '{}'", label)});
    if (auto f = take_failure(label, request)) return std::unexpected(ShellError{*f});
    return op(it->second);
  }();
  log_request(label, std::string(request), std::move(args), result);
  update_hotkey_pause();  // shown, hidden or minimised: the editor may have come forward or gone
  return result;
}

// Asks before destroying: the handler gets CloseRequested and may prevent it. A prevented close
// still returns success with the window open, so success does not prove that the window is gone.
std::expected<void, ShellError> Core::request_close(const std::string& label) {
  std::expected<void, ShellError> result = windows.contains(label)
                                               ? std::expected<void, ShellError>{}
                                               : std::unexpected(ShellError{fmt::format("no window labelled '{}'", label)});
  log_request(label, "close_request", Json::object(), result);
  if (!result) return result;
  WindowHandle handle(weak_from_this(), label);
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  if (config.on_window_event) config.on_window_event(*facade, handle, event);
  // Looks the label up again because the handler may have destroyed the window itself; that counts
  // as a successful close, where a second destroy_window would report an unknown label.
  if (!event.close_prevented() && windows.contains(label)) return destroy_window(label);
  return {};
}

// Mostly answers from the record. Focus comes from the record when a presenter is set, otherwise
// from a comparison with the current foreground window. The centre that create_window works out is
// not stored as a position there.
std::optional<WindowState> Core::window_state(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return std::nullopt;
  const auto& r = it->second;
  WindowState s;
  s.label = label;
  s.title = r.config.title;
  s.page = r.config.page;
  s.size = r.size;
  s.position = r.position;
  s.visible = r.visible;
  s.minimized = r.minimized;
  s.maximized = r.maximized;
  s.focused = presenter ? r.focused : w::GetForegroundWindow() == r.hwnd;
  s.always_on_top = r.always_on_top;
  s.ignore_cursor = r.ignore_cursor;
  s.native_handle = w::handle_value(r.hwnd);
  s.pages_connected = connected_pages(label);
  return s;
}

// Tells the presenter about the record's visibility, so `visible` has to be updated before the
// call. Without a presenter there is nothing to do.
void Core::visibility_changed(const std::string& label) {
  if (!presenter) return;
  auto it = windows.find(label);
  if (it == windows.end()) return;
  const auto& r = it->second;
  if (!r.visible) {
    presenter->hide(label);
    return;
  }
  // The Win32 styles the program gave the window decide how it behaves when mapped.
  w::SetLastError(0);
  // A failed read gives 0, which comes out as a window that activates and is not a tool window.
  const auto ex = w::GetWindowLongPtrW(r.hwnd, w::GWL_EXSTYLE);
  presenter->show(label, NativeShowStyle{.activate = (ex & w::WS_EX_NOACTIVATE) == 0,
                                         .tool_window = (ex & w::WS_EX_TOOLWINDOW) != 0});
}

// The stored size is left alone while a window is maximised; the event instead carries the
// monitor's work area in logical units. A work area of 1920 x 1040 pixels at scale 1.25 is sent as
// 1536 x 832. If the monitor query fails, the stored size is sent.
void Core::emit_resized(const WindowRecord& r) {
  LogicalSize size = r.size;
  if (r.maximized) {
    w::MONITORINFO mi{sizeof(w::MONITORINFO), {}, {}, 0};
    const auto pos = r.position.value_or(LogicalPosition{});
    const double s = scale_at(pos);
    if (w::GetMonitorInfoW(w::MonitorFromPoint({static_cast<w::LONG>(pos.x * s), static_cast<w::LONG>(pos.y * s)},
                                               w::MONITOR_DEFAULTTOPRIMARY),
                           &mi)) {
      size = {(mi.rcWork.right - mi.rcWork.left) / s, (mi.rcWork.bottom - mi.rcWork.top) / s};
    }
  }
  (void)emit(r.config.label, "kv:window-resized",
             Json{{"width", size.width}, {"height", size.height}, {"maximized", r.maximized}});
}

}  // namespace detail

// ---- WindowHandle -------------------------------------------------------------------------------

WindowHandle::WindowHandle(std::weak_ptr<detail::Core> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

namespace {

ShellError stopped() { return ShellError{"the shell is not running"}; }

// Runs `f` (which answers a std::expected) on the main loop and waits for it.
template <class F>
auto on_loop(const std::weak_ptr<Core>& weak, F&& f) -> std::invoke_result_t<F, Core&> {
  using R = std::invoke_result_t<F, Core&>;
  // The locked pointer keeps the core alive for the whole blocking call. A loop that has already
  // finished and a call that comes back without a result both give the "not running" error, so
  // callers handle one case.
  auto core = weak.lock();
  if (!core || core->loop.finished()) return R(std::unexpect, stopped());
  auto r = core->loop.call([&] { return f(*core); });
  if (!r) return R(std::unexpect, stopped());
  return std::move(*r);
}

// One window request: `op` runs on the window's record on the main loop, through
// Core::window_request (forced failures and the request log).
template <class T = std::monostate, class Op>
std::expected<T, ShellError> request(const std::weak_ptr<Core>& weak, const std::string& label, std::string_view name,
                                     Json args, Op op) {
  // Capturing by reference works because on_loop waits for the lambda to end. `T` defaults to
  // std::monostate for requests with no answer, since `out` needs a type that can hold a value;
  // done() turns that back into void.
  return on_loop(weak, [&](Core& core) -> std::expected<T, ShellError> {
    T out{};
    auto r = core.window_request(label, name, std::move(args), [&](WindowRecord& rec) -> std::expected<void, ShellError> {
      if constexpr (std::is_same_v<T, std::monostate>) {
        return op(core, rec);
      } else {
        // window_request only carries success or an error, so the value leaves through `out`. It
        // is returned only if the whole request succeeded.
        auto v = op(core, rec);
        if (!v) return std::unexpected(v.error());
        out = *v;
        return {};
      }
    });
    if (!r) return std::unexpected(r.error());
    return out;
  });
}

std::expected<void, ShellError> done(const std::expected<std::monostate, ShellError>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// The record changes only after the native call worked. Showing a window already recorded as
// visible still calls ShowWindow but does not notify the presenter again.
std::expected<void, ShellError> set_visible(Core& core, WindowRecord& r, int cmd, bool visible) {
  if (auto e = show_window(r.hwnd, cmd); !e) return e;
  const bool changed = r.visible != visible;
  r.visible = visible;
  if (changed) core.visibility_changed(r.config.label);
  return {};
}

// Both show commands also make a hidden window visible, so each branch below corrects `visible` as
// well.
std::expected<void, ShellError> set_maximized(Core& core, WindowRecord& r, bool maximized) {
  if (auto e = show_window(r.hwnd, maximized ? w::SW_MAXIMIZE : w::SW_RESTORE); !e) return e;
  if (core.presenter) {
    // The window manager's answer comes back as a report (and the resize event with it).
    if (!r.visible) {
      r.visible = true;
      core.visibility_changed(r.config.label);
    }
    core.presenter->set_maximized(r.config.label, maximized);
    return {};
  }
  // Leaving the minimised state counts as a change: maximising a window that is recorded as
  // maximised and minimised still sends a resize event. This has to be worked out before the
  // fields are overwritten.
  const bool changed = r.maximized != maximized || r.minimized;
  r.maximized = maximized;
  r.minimized = false;
  if (!r.visible) {
    r.visible = true;
    core.visibility_changed(r.config.label);
  }
  // Last, because emit_resized reads `maximized` from the record to choose which size to send.
  if (changed) core.emit_resized(r);
  return {};
}

}  // namespace

std::expected<void, ShellError> WindowHandle::show() const {
  return done(request(core_, label_, "show", Json::object(),
                      [](Core& c, WindowRecord& r) { return set_visible(c, r, w::SW_SHOW, true); }));
}

std::expected<void, ShellError> WindowHandle::hide() const {
  return done(request(core_, label_, "hide", Json::object(),
                      [](Core& c, WindowRecord& r) { return set_visible(c, r, w::SW_HIDE, false); }));
}

std::expected<void, ShellError> WindowHandle::unminimize() const {
  return done(request(core_, label_, "unminimize", Json::object(), [](Core& c, WindowRecord& r) {
    // Restoring also shows a hidden window, so it goes through set_visible. The `minimized` field
    // is cleared here only without a presenter; otherwise the presenter is asked and the field
    // stays as it was.
    auto e = set_visible(c, r, w::SW_RESTORE, true);
    if (e && c.presenter) c.presenter->unminimize(r.config.label);
    else if (e) r.minimized = false;
    return e;
  }));
}

std::expected<void, ShellError> WindowHandle::minimize() const {
  // `visible` stays true for a minimised window: minimised and hidden are separate states in the
  // record.
  return done(request(core_, label_, "minimize", Json::object(), [](Core& c, WindowRecord& r) {
    auto e = show_window(r.hwnd, w::SW_MINIMIZE);
    if (e && c.presenter) c.presenter->minimize(r.config.label);
    else if (e) r.minimized = true;
    return e;
  }));
}

std::expected<void, ShellError> WindowHandle::maximize() const {
  return done(request(core_, label_, "maximize", Json::object(),
                      [](Core& c, WindowRecord& r) { return set_maximized(c, r, true); }));
}

std::expected<void, ShellError> WindowHandle::unmaximize() const {
  return done(request(core_, label_, "unmaximize", Json::object(),
                      [](Core& c, WindowRecord& r) { return set_maximized(c, r, false); }));
}

std::expected<void, ShellError> WindowHandle::toggle_maximize() const {
  // The direction comes from the record as it stands when the request runs on the main loop, not
  // when the caller made it.
  return done(request(core_, label_, "toggle_maximize", Json::object(),
                      [](Core& c, WindowRecord& r) { return set_maximized(c, r, !r.maximized); }));
}

std::expected<void, ShellError> WindowHandle::set_focus() const {
  return done(request(core_, label_, "set_focus", Json::object(), [](Core& c, WindowRecord& r) -> std::expected<void, ShellError> {
    // Windows may refuse to hand over the foreground. The caller then gets an error and the
    // presenter is not asked.
    if (!w::SetForegroundWindow(r.hwnd)) return std::unexpected(win32_error("SetForegroundWindow"));
    if (c.presenter) c.presenter->focus(r.config.label);
    return {};
  }));
}

std::expected<void, ShellError> WindowHandle::set_position(LogicalPosition p) const {
  return done(request(core_, label_, "set_position", position_json(p), [p](Core& c, WindowRecord& r) {
    // Uses the scale at the target point, not at the window's present place, since the monitors
    // may differ. At 1.5, logical 100, 50 becomes pixel 150, 75; the record keeps the logical
    // values.
    const double s = scale_at(p);
    auto e = set_pos(r.hwnd, nullptr, static_cast<int>(std::lround(p.x * s)), static_cast<int>(std::lround(p.y * s)),
                     w::SWP_NOZORDER | w::SWP_NOACTIVATE);
    if (e) r.position = p;
    if (e && c.presenter) c.presenter->move(r.config.label, p);
    return e;
  }));
}

std::expected<void, ShellError> WindowHandle::set_always_on_top(bool on) const {
  return done(request(core_, label_, "set_always_on_top", Json{{"on", on}}, [on](Core& c, WindowRecord& r) {
    auto e = set_pos(r.hwnd, on ? w::HWND_TOPMOST : w::HWND_NOTOPMOST, 0, 0, w::SWP_NOMOVE | w::SWP_NOACTIVATE);
    if (e) r.always_on_top = on;
    if (e && c.presenter) c.presenter->set_always_on_top(r.config.label, on);
    return e;
  }));
}

std::expected<void, ShellError> WindowHandle::set_ignore_cursor_events(bool ignore) const {
  return done(request(core_, label_, "set_ignore_cursor_events", Json{{"ignore", ignore}},
                      [ignore](Core& c, WindowRecord& r) -> std::expected<void, ShellError> {
                        // Click-through as on Windows: a transparent, layered window.
                        w::SetLastError(0);
                        const auto ex = w::GetWindowLongPtrW(r.hwnd, w::GWL_EXSTYLE);
                        if (ex == 0 && w::GetLastError() != 0) return std::unexpected(win32_error("GetWindowLongPtrW"));
                        auto next = ex;
                        // Switching it off removes WS_EX_LAYERED only from windows not configured
                        // as transparent; the others were created with that style and need it for
                        // their looks.
                        if (ignore) next |= w::WS_EX_TRANSPARENT | w::WS_EX_LAYERED;
                        else next &= ~static_cast<w::LONG_PTR>(w::WS_EX_TRANSPARENT | (r.config.transparent ? 0 : w::WS_EX_LAYERED));
                        // SetWindowLongPtrW returns the previous value, and 0 is a valid one. Only
                        // a zero together with a fresh error code means failure.
                        w::SetLastError(0);
                        if (w::SetWindowLongPtrW(r.hwnd, w::GWL_EXSTYLE, next) == 0 && w::GetLastError() != 0) {
                          return std::unexpected(win32_error("SetWindowLongPtrW"));
                        }
                        r.ignore_cursor = ignore;
                        if (c.presenter) c.presenter->set_ignore_cursor(r.config.label, ignore);
                        return {};
                      }));
}

std::expected<bool, ShellError> WindowHandle::is_visible() const {
  return request<bool>(core_, label_, "is_visible", Json::object(), [](Core&, WindowRecord& r) -> std::expected<bool, ShellError> {
    // Asks Windows, not the record. A hidden window also gives false, so the cleared error code
    // separates "hidden" from a failed call.
    w::SetLastError(0);
    const bool v = w::IsWindowVisible(r.hwnd);
    if (!v && w::GetLastError() != 0) return std::unexpected(win32_error("IsWindowVisible"));
    return v;
  });
}

std::expected<bool, ShellError> WindowHandle::is_maximized() const {
  // Answers from the record, so it is as current as the last change stored there.
  return request<bool>(core_, label_, "is_maximized", Json::object(),
                       [](Core&, WindowRecord& r) -> std::expected<bool, ShellError> { return r.maximized; });
}

std::expected<w::HWND, ShellError> WindowHandle::native_handle() const {
  return request<w::HWND>(core_, label_, "native_handle", Json::object(),
                          [](Core&, WindowRecord& r) -> std::expected<w::HWND, ShellError> { return r.hwnd; });
}

std::expected<WindowState, ShellError> WindowHandle::state() const {
  // Goes to the loop directly, not through request(): reading the state leaves no entry in the
  // request log and uses up no forced failure.
  return on_loop(core_, [&](Core& core) -> std::expected<WindowState, ShellError> {
    auto s = core.window_state(label_);
    if (!s) return std::unexpected(ShellError{fmt::format("no window labelled '{}'", label_)});
    return *s;
  });
}

std::expected<void, ShellError> WindowHandle::close() const {
  // The event handler runs on the main loop before this returns, and its decision settles whether
  // the window is destroyed.
  return on_loop(core_, [&](Core& core) { return core.request_close(label_); });
}

}  // namespace kestavion_shell
