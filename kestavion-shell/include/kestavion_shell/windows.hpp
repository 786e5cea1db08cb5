#pragma once
// Windows of the shell: each is a page, a window on the virtual desktop and, with native windows, a
// window with a web view on the real desktop (PROTOCOL.md, "Native windows").
//
// Requests go to the main loop and run there in the order they were made; from the main loop
// itself they run at once, from any other thread the caller waits for the result. Each request
// can be made to fail on purpose (Shell::fail_next).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestavion_platform/win32.hpp"
#include "kestavion_shell/error.hpp"

namespace kestavion_shell {

namespace detail {
class Core;
}

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

// A window's definition. Everything not set keeps the shell's defaults.
struct WindowConfig {
  std::string label;  // "main", "overlay"
  std::string page;   // served page without the leading slash, "index.html"
  std::string title;
  LogicalSize size{800, 600};
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  std::optional<LogicalPosition> position;  // none: the window is centred
  bool visible = true;
  bool focus = true;  // takes the focus when created visible
  bool focusable = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool drag_drop = true;
};

// What the shell keeps of a window; a snapshot.
struct WindowState {
  std::string label;
  std::string title;
  std::string page;
  LogicalSize size;
  std::optional<LogicalPosition> position;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool always_on_top = false;
  bool ignore_cursor = false;
  std::uint64_t native_handle = 0;  // the window on the virtual desktop
  std::size_t pages_connected = 0;  // bridge sockets of this window
};

class WindowEvent {
 public:
  enum class Kind {
    CloseRequested,  // the user or the page asked to close; prevent_close() keeps the window
    Destroyed,
  };

  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  Kind kind_;
  bool prevented_ = false;
};

// A window addressed by its label. Copies are cheap; a request on a window that no longer exists,
// or after the shell stopped, fails.
class WindowHandle {
 public:
  WindowHandle(std::weak_ptr<detail::Core> core, std::string label);

  const std::string& label() const { return label_; }

  std::expected<void, ShellError> show() const;
  std::expected<void, ShellError> hide() const;
  std::expected<void, ShellError> unminimize() const;
  std::expected<void, ShellError> minimize() const;
  std::expected<void, ShellError> maximize() const;
  std::expected<void, ShellError> unmaximize() const;
  std::expected<void, ShellError> toggle_maximize() const;
  std::expected<void, ShellError> set_focus() const;
  std::expected<void, ShellError> set_position(LogicalPosition position) const;
  std::expected<void, ShellError> set_always_on_top(bool on) const;
  std::expected<void, ShellError> set_ignore_cursor_events(bool ignore) const;
  std::expected<bool, ShellError> is_visible() const;
  std::expected<bool, ShellError> is_maximized() const;
  std::expected<kestavion_platform::win32::HWND, ShellError> native_handle() const;
  std::expected<WindowState, ShellError> state() const;
  // A close request: goes through the window-event hook; closes the window unless it prevents it.
  std::expected<void, ShellError> close() const;

 private:
  std::weak_ptr<detail::Core> core_;
  std::string label_;
};

}  // namespace kestavion_shell
