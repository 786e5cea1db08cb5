#pragma once
// The presenter: shows the shell's windows as native windows with a web view each, and the tray as
// a status-notifier icon. It lives in a module of its own (kestavion-shell-gtk.so, built on GTK 3,
// WebKitGTK 4.1 and libayatana-appindicator3) that the shell loads only when it presents windows,
// so a program without a display never maps a GTK library.
//
// Both sides are built together; this header is their whole contract. Every call returns at once:
// it is queued for the presenter's UI thread and runs there in call order. What the presenter
// reports (PresenterEvents) is called on its UI thread; the shell posts it on to its main loop.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestavion_shell/icon.hpp"
#include "kestavion_shell/tray.hpp"
#include "kestavion_shell/windows.hpp"

namespace kestavion_shell::detail {

// Raised whenever a declaration below changes.
inline constexpr int kPresenterAbi = 4;

// A window as the presenter builds it, the first time it is shown.
struct NativeWindowSpec {
  std::string label;
  std::string title;
  std::string url;  // the page with its secret in the fragment: never logged
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  std::optional<LogicalSize> max_size;
  std::optional<LogicalPosition> position;  // none: centred on the screen
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool ignore_cursor = false;
  // An opaque window's colour (0xRRGGBB) from the moment it is mapped until its page paints; none:
  // the engine's white.
  std::optional<std::uint32_t> background;
  Icon icon;                            // the default window icon
  std::vector<std::string> icon_pngs;   // larger icons of the pages, PNG files
};

// How a window behaves when it is mapped: taken from its Win32 styles at each show.
struct NativeShowStyle {
  bool activate = true;      // false: never takes the focus (WS_EX_NOACTIVATE)
  bool tool_window = false;  // a tool window: no taskbar or pager entry (WS_EX_TOOLWINDOW)
};

// The window on screen, as the window manager left it.
struct NativeWindowReport {
  std::string label;
  LogicalSize size;
  LogicalPosition position;
  bool mapped = false;
  bool maximized = false;
  bool minimized = false;
  bool focused = false;
};

// A dialog open over a window (a script dialog, the save or the print dialog), as tests read it.
struct NativeDialogInfo {
  std::string title;
  std::uint64_t xid = 0;
  bool modal = false;
  bool active = false;               // it has the keyboard focus
  std::vector<std::string> buttons;  // their labels, without mnemonic marks
  std::vector<std::string> texts;    // the other labels' texts
};

// What tests read of a window: its X window, the page loads and the web-process ends so far, and
// the dialogs open over it.
struct NativeWindowInfo {
  bool built = false;
  std::uint64_t xid = 0;
  unsigned loads = 0;
  unsigned web_process_ends = 0;
  bool failed = false;  // the web view ended twice within a minute and shows our notice
  std::vector<NativeDialogInfo> dialogs;
};

struct NativeTray {
  std::string id;
  std::optional<Icon> icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
};

struct PresenterLogField {
  std::string name;
  std::string value;
};

enum class PresenterLogLevel { Debug, Info, Warn, Error };

struct PresenterEvents {
  std::function<void(NativeWindowReport)> window_changed;
  std::function<void(const std::string& label)> close_requested;
  std::function<void(const std::string& item_id)> tray_menu;
  std::function<void(PresenterLogLevel, const std::string& message, std::vector<PresenterLogField>)> log;
  // The display has gone (once, on the thread that noticed); the presenter shows nothing more.
  std::function<void()> display_lost;
};

struct PresenterOptions {
  std::string origin;                    // "http://127.0.0.1:<port>": the only origin the views may show
  std::filesystem::path web_data_dir;    // local storage and the rest of the pages' data
  std::filesystem::path web_cache_dir;
  std::filesystem::path runtime_dir;     // private files (the tray's icon)
  bool sandbox = true;                   // the web processes' sandbox
  bool developer_tools = false;          // context menu and inspector
};

class Presenter {
 public:
  virtual ~Presenter() = default;  // closes this presenter's windows and tray, waiting for the UI thread

  virtual void define(NativeWindowSpec def) = 0;  // remembered; built at the first show
  virtual void forget(const std::string& label) = 0;
  virtual void show(const std::string& label, NativeShowStyle style) = 0;
  virtual void hide(const std::string& label) = 0;
  virtual void minimize(const std::string& label) = 0;
  virtual void unminimize(const std::string& label) = 0;
  virtual void set_maximized(const std::string& label, bool maximized) = 0;
  virtual void focus(const std::string& label) = 0;
  virtual void move(const std::string& label, LogicalPosition position) = 0;
  virtual void set_always_on_top(const std::string& label, bool on) = 0;
  virtual void set_ignore_cursor(const std::string& label, bool ignore) = 0;
  // A window-manager move from the pointer button held down on the window; nothing without one.
  virtual void start_dragging(const std::string& label) = 0;

  virtual void set_tray(std::optional<NativeTray> tray) = 0;

  // Test support. `script` is the body of an async function run in the page; `done` gets the
  // JSON text of its result (or the error), on the UI thread.
  virtual void evaluate(const std::string& label, std::string script,
                        std::function<void(std::expected<std::string, std::string>)> done) = 0;
  virtual void inspect(const std::string& label, std::function<void(NativeWindowInfo)> done) = 0;
};

// The module's entry point, "kv_shell_presenter_create": starts the UI thread on first use and
// answers a presenter, or an error text when no display can be opened.
using PresenterFactory = Presenter* (*)(int abi, const PresenterOptions& options, PresenterEvents events,
                                        std::string* error);

// ---- the shell's side (presenter_loader.cpp)

enum class WindowsMode { Native, None };

// KESTAVION_WINDOWS: "native" or "none"; unset or empty: native with a display and no test
// control, none otherwise. Anything else is an error.
std::expected<WindowsMode, std::string> windows_mode(const std::optional<std::string>& setting, bool display,
                                                     bool test_control);

// A display the presenter can use: DISPLAY or WAYLAND_DISPLAY set and not empty.
bool has_display();

// A presenter at once; on a thread of its own the module is loaded (beside the program, else where
// the build put it) and GTK started. Calls made until then are handed on in order; when it cannot
// start, they are dropped and `failed` is called (on that thread).
std::unique_ptr<Presenter> load_presenter(const PresenterOptions& options, PresenterEvents events,
                                          std::function<void(const std::string& error)> failed);

}  // namespace kestavion_shell::detail
