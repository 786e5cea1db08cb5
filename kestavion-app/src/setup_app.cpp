/*
 * Brings up the desktop side of the app and answers its window and tray events. The overlay is
 * created hidden, positioned, given its native styles and hook, and shown once briefly; then the
 * level and state tasks start on detached threads, the tray is built and the main window appears.
 * A failed overlay creation or tray ends setup with an error, while other overlay failures are
 * only logged. The two pull tasks are returned for the caller to deal with.
 */
#include "kestavion_app/setup_app.hpp"

#include "kestavion_base/thread.hpp"
#include "kestavion_app/auto_pull.hpp"
#include "kestavion_app/overlay.hpp"
#include "kestavion_app/shell_adapter.hpp"
#include "kestavion_base/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace kestavion_app {

namespace klog = kestavion_base::log;
namespace win32 = kestavion_platform::win32;
using kestavion_shell::Shell;

namespace {

constexpr std::string_view kTarget = "kestavion_app";
constexpr win32::LONG_PTR kOverlayExStyles = win32::WS_EX_NOACTIVATE | win32::WS_EX_TOOLWINDOW;  // 0x08000080
constexpr auto kPrimeWait = std::chrono::milliseconds(60);

// The overlay's native window for the foreground hook; set once on the main loop before the hook
// exists, never cleared.
std::atomic<win32::HWND> g_overlay_hwnd{nullptr};

// Created invisible, so nothing appears at a default place before setup_app has set the position.
// The first show comes from prime_overlay.
kestavion_shell::WindowConfig overlay_window() {
  kestavion_shell::WindowConfig w;
  w.label = "overlay";
  w.page = "overlay.html";
  w.title = "kestavion-overlay";
  w.size = {kOverlayWidth, kOverlayHeight};
  w.transparent = true;
  w.decorations = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.focus = false;
  w.visible = false;
  w.shadow = false;
  w.resizable = false;
  return w;
}

// The unsigned cast prints the bit pattern; a style value with its top bit set would otherwise
// come out as a negative number.
std::string hex(win32::LONG_PTR value) { return fmt::format("{:#x}", static_cast<std::uintptr_t>(value)); }

// The no-activate and tool-window styles, added to those the window has. On the Linux desktop the
// presenter maps a window with them without focus, as a utility window outside the taskbar and the
// window switcher: that is said at INFO, the Win32 values at DEBUG.
void add_overlay_styles(win32::HWND hwnd) {
  // SetWindowLongPtrW replaces the whole value, so the present styles are read and kept. A window
  // with 0x8 ends up with 0x08000088.
  const win32::LONG_PTR wanted = win32::GetWindowLongPtrW(hwnd, win32::GWL_EXSTYLE) | kOverlayExStyles;
  const win32::LONG_PTR prev = win32::SetWindowLongPtrW(hwnd, win32::GWL_EXSTYLE, wanted);
  // The call returns the previous styles. A 0 can mean failure or a window that had none, which is
  // why the warning only says the style may be missing.
  if (prev != 0) {
    klog::debug(kTarget, "WS_EX_NOACTIVATE + WS_EX_TOOLWINDOW auf Overlay gesetzt",
                {{"prev_ex", hex(prev)}, {"new_ex", hex(wanted)}});
    klog::info(kTarget, "Overlay-Fenster nimmt keinen Fokus und steht nicht in Taskleiste und Fensterwechsler");
  } else {
    klog::warn(kTarget, "SetWindowLongPtrW(GWL_EXSTYLE) lieferte 0 - Style evtl. nicht gesetzt");
  }
}

// Installed on the main loop's thread, which pumps the desktop's messages and so receives it. On the
// Linux desktop the window manager keeps the overlay above the others (it is always on top): that
// is said at INFO, the hook at DEBUG.
void install_foreground_hook(win32::HWND overlay) {
  // The hook callback has no context parameter, so the handle reaches it through this global.
  g_overlay_hwnd.store(overlay);
  // The same event as lower and upper bound limits the hook to foreground changes. Process and
  // thread id 0 cover the whole desktop, and the flag leaves out this process's own windows.
  const auto hook = win32::SetWinEventHook(win32::EVENT_SYSTEM_FOREGROUND, win32::EVENT_SYSTEM_FOREGROUND, nullptr,
                                           &foreground_topmost_hook, 0, 0, win32::WINEVENT_SKIPOWNPROCESS);
  if (hook != nullptr && reinterpret_cast<std::intptr_t>(hook) != -1) {
    klog::debug(kTarget, "Foreground-Topmost-Hook registriert (Overlay-Z-Order-Schutz)");
    klog::info(kTarget, "Overlay-Fenster bleibt über den Fenstern anderer Programme");
  } else {
    klog::warn(kTarget, "SetWinEventHook(EVENT_SYSTEM_FOREGROUND) lieferte invalid handle");
  }
}

// Shows the overlay once, so its page paints before the first dictation, and hides it again.
void prime_overlay(const kestavion_shell::WindowHandle& overlay) {
  if (auto shown = overlay.show(); !shown) {
    klog::warn(kTarget, "Overlay show (prime) fehlgeschlagen", {{"error", shown.error().display()}});
  }
  (void)overlay.set_always_on_top(true);
  (void)overlay.set_ignore_cursor_events(true);
  // Blocks the calling thread for 60 ms; hiding straight after the show would give the page no
  // time to paint.
  std::this_thread::sleep_for(kPrimeWait);
  (void)overlay.hide();
}

// Does nothing when there is no main window.
void show_main(Shell& shell) {
  if (auto main = shell.window("main")) {
    (void)main->show();
    (void)main->set_focus();
  }
}

std::expected<void, std::string> build_tray(Shell& shell, std::string tooltip) {
  kestavion_shell::TrayConfig tray;
  tray.id = "main";
  const auto& icon = shell.context().default_window_icon;
  // An icon that fails the conversion is left out, and the tray is still created.
  if (auto usable = kestavion_shell::Icon::from_rgba(icon.rgba, icon.width, icon.height)) tray.icon = std::move(*usable);
  tray.tooltip = std::move(tooltip);
  // on_tray_menu_event matches these ids as text, so a renamed id has to change there too.
  tray.menu = {{"show", "Einstellungen öffnen"}, {"quit", "Beenden"}};
  tray.menu_on_left_click = true;
  tray.on_menu = on_tray_menu_event;
  tray.on_icon = on_tray_icon_event;
  if (auto built = shell.create_tray(std::move(tray)); !built) return std::unexpected(built.error().display());
  return {};
}

}  // namespace

std::expected<std::vector<SyncTask>, std::string> setup_app(Shell& shell, SetupInputs inputs,
                                                           std::shared_ptr<const AppState> state) {
  auto created = shell.create_window(overlay_window());
  if (!created) {
    klog::warn(kTarget, "Overlay-Fenster-Erstellung fehlgeschlagen", {{"error", created.error().display()}});
    return std::unexpected(created.error().display());
  }
  const kestavion_shell::WindowHandle overlay = *created;
  auto host = std::make_shared<ShellOverlayHost>(shell);

  const auto [x, y] = compute_overlay_position(*host);
  if (auto moved = overlay.set_position({x, y}); !moved) {
    klog::warn(kTarget, "Overlay initiales set_position fehlgeschlagen", {{"error", moved.error().display()}});
  }
  klog::info(kTarget, "Overlay-Fenster erstellt", {{"w", kOverlayWidth}, {"h", kOverlayHeight}, {"x", x}, {"y", y}});

  // Without a native handle both the styles and the hook are skipped, and setup goes on.
  if (auto hwnd = overlay.native_handle(); !hwnd) {
    klog::warn(kTarget, "Overlay HWND nicht verfuegbar - NOACTIVATE uebersprungen", {{"error", hwnd.error().display()}});
  } else {
    add_overlay_styles(*hwnd);
    install_foreground_hook(*hwnd);
  }

  prime_overlay(overlay);
  klog::info(kTarget, "Overlay-Fenster paint-primed");

  // The lambda is mutable because the receiver it owns is moved on into the task. The host is
  // shared with the state task.
  kestavion_base::spawn_detached("kv-audio-level", [host, levels = std::move(inputs.levels)]() mutable {
    run_audio_level_task(host, std::move(levels));
  });
  // Shared ownership lets a delayed hide still read the counter, whichever of the two ends first.
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  kestavion_base::spawn_detached("kv-overlay-state", [host, generation, states = std::move(inputs.states)]() mutable {
    run_overlay_state_task(host, std::move(states), generation, runtime_timer());
  });

  if (auto tray = build_tray(shell, std::move(inputs.tray_tooltip)); !tray) return std::unexpected(tray.error());
  show_main(shell);

  std::vector<SyncTask> pulls;
  pulls.push_back(dictionary_auto_pull_task(state));
  // The last use of state, so it is moved; the line before still needed its own copy.
  pulls.push_back(snippets_auto_pull_task(std::move(state)));
  return pulls;
}

void on_window_event(Shell&, kestavion_shell::WindowHandle& window, kestavion_shell::WindowEvent& event) {
  // Only a close request is handled. It becomes a hide, and preventing the close keeps the window
  // in existence, so the tray can show it again.
  if (event.kind() != kestavion_shell::WindowEvent::Kind::CloseRequested) return;
  (void)window.hide();
  event.prevent_close();
}

void on_tray_menu_event(Shell& shell, const std::string& item_id) {
  if (item_id == "quit") {
    klog::info(kTarget, "Beenden via Tray-Menu");
    shell.exit(0);
  } else if (item_id == "show") {
    show_main(shell);
  }
}

void on_tray_icon_event(Shell& shell, const kestavion_shell::TrayIconEvent& event) {
  // Reacts to the release alone, so a click that reports press and release shows the window once.
  if (event.kind == kestavion_shell::TrayIconEvent::Kind::Click && event.button == kestavion_shell::MouseButton::Left &&
      event.state == kestavion_shell::ButtonState::Up) {
    show_main(shell);
  }
}

// Brings the running instance's window forward, also out of the minimised state, which show_main
// does not handle. The new process's arguments are ignored.
void on_second_instance(Shell& shell, const std::vector<std::string>&, const std::string&) {
  if (auto main = shell.window("main")) {
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  }
}

void foreground_topmost_hook(win32::HWINEVENTHOOK, win32::DWORD event, win32::HWND, win32::LONG, win32::LONG,
                             win32::DWORD, win32::DWORD) {
  const auto overlay = g_overlay_hwnd.load();
  if (event != win32::EVENT_SYSTEM_FOREGROUND || overlay == nullptr) return;
  // Puts the overlay back on top after another window came to the foreground. With the no-move and
  // no-size flags the four zeros are ignored, and SWP_NOACTIVATE leaves the focus where the user
  // put it.
  if (!win32::SetWindowPos(overlay, win32::HWND_TOPMOST, 0, 0, 0, 0,
                           win32::SWP_NOACTIVATE | win32::SWP_NOMOVE | win32::SWP_NOSIZE)) {
    (void)win32::GetLastError();
  }
}

}  // namespace kestavion_app
