#pragma once
// The window shell's setup step and the program's rules for windows, the tray and a second start.
//
//   config.setup = [inputs, state, &pulls](Shell& shell) -> std::expected<void, std::string> {
//     auto tasks = setup_app(shell, std::move(*inputs), state);
//     if (!tasks) return std::unexpected(tasks.error());
//     pulls = std::move(*tasks);
//     return {};
//   };
//   config.on_window_event = on_window_event;
//   config.on_second_instance = on_second_instance;
//
// setup_app runs once on the main loop, after the context's windows exist (the main window hidden):
// it creates the overlay window (no-activate and tool-window styles on its native window), puts it
// under the cursor's monitor, installs the foreground hook that keeps it on top, primes its first
// paint, starts the audio-level and overlay-state tasks (each on a thread of its own: they block on
// their broadcast), builds the tray, shows and focuses the main window and starts the dictionary and
// snippets auto-pull tasks, whose handles it returns (keep them for the life of the process). An
// error ends the shell's run with it.
#include "kestavion_app/app_state.hpp"
#include "kestavion_app/sync_runtime.hpp"
#include "kestavion_base/broadcast.hpp"
#include "kestavion_core/pipeline.hpp"
#include "kestavion_platform/win32.hpp"
#include "kestavion_shell/shell.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace kestavion_app {

// What start-up hands to the setup step.
struct SetupInputs {
  std::string tray_tooltip;
  kestavion_base::BroadcastReceiver<float> levels;
  kestavion_base::BroadcastReceiver<kestavion_core::PipelineStateEvent> states;
};

std::expected<std::vector<SyncTask>, std::string> setup_app(kestavion_shell::Shell& shell, SetupInputs inputs,
                                                           std::shared_ptr<const AppState> state);

// A close request hides the window and is refused; nothing else.
void on_window_event(kestavion_shell::Shell& shell, kestavion_shell::WindowHandle& window,
                     kestavion_shell::WindowEvent& event);
// "quit" ends the program with 0; "show" shows and focuses the main window.
void on_tray_menu_event(kestavion_shell::Shell& shell, const std::string& item_id);
// A left click, on release, shows and focuses the main window.
void on_tray_icon_event(kestavion_shell::Shell& shell, const kestavion_shell::TrayIconEvent& event);
// Shows, unminimises and focuses the main window; the arguments are not read.
void on_second_instance(kestavion_shell::Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

// Puts the overlay back on top whenever another program's window comes forward.
void foreground_topmost_hook(kestavion_platform::win32::HWINEVENTHOOK hook, kestavion_platform::win32::DWORD event,
                             kestavion_platform::win32::HWND window, kestavion_platform::win32::LONG object_id,
                             kestavion_platform::win32::LONG child_id, kestavion_platform::win32::DWORD event_thread,
                             kestavion_platform::win32::DWORD event_time);

}  // namespace kestavion_app
