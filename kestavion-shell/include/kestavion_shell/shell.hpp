#pragma once
// The window shell: serves the embedded pages on 127.0.0.1 to its web views, carries the command
// bridge and the events over one WebSocket per page, and keeps windows and the tray as state.
//
//   ShellConfig config;
//   config.invoke_handler = dispatcher;                 // program commands, on the main loop
//   config.setup = [](Shell& shell) -> std::expected<void, std::string> { ... };
//   config.on_window_event = [](Shell&, WindowHandle& w, WindowEvent& e) {
//     if (e.kind() == WindowEvent::Kind::CloseRequested) { (void)w.hide(); e.prevent_close(); }
//   };
//   config.on_second_instance = [](Shell& shell, const auto& args, const auto& cwd) { ... };
//   config.args = {argv, argv + argc};
//   auto shell = Shell::build(std::move(config), std::move(context));
//   if (!shell) {
//     if (shell.error().kind == BuildError::Kind::HandedOver) return 0;   // a second start
//     fmt::print(stderr, "Error: {}\n", shell.error().display());
//     return 1;
//   }
//   return (*shell)->run();
//
// Threads: build() and run() belong to one thread, the main thread, which run() turns into the
// main loop: it runs the setup step, program and shell commands from the pages, window requests,
// tray and window handlers and the second-instance callback, and pumps the virtual desktop's
// message queue (so a WinEvent hook installed there is called there). Every other method may be
// called from any thread.
//
// The environment: KESTAVION_SHELL_PORT (the port, 0 = any free one; default kDefaultPort),
// KESTAVION_TEST_CONTROL (a Unix socket path for the test-control channel; see PROTOCOL.md), and
// KESTAVION_WINDOWS ("native": the windows on the desktop, GTK and WebKitGTK in a module loaded only
// then; "none": state only; unset: native with DISPLAY or WAYLAND_DISPLAY and no test control).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestavion_shell/app_context.hpp"
#include "kestavion_shell/error.hpp"
#include "kestavion_shell/invocation.hpp"
#include "kestavion_shell/tray.hpp"
#include "kestavion_shell/windows.hpp"

namespace kestavion_shell {

// Fixed so that the pages' origin, and with it their web storage, survives restarts.
inline constexpr std::uint16_t kDefaultPort = 28417;

struct ShellLimits {
  std::size_t max_connections = 64;             // HTTP and WebSocket together
  std::size_t max_message_bytes = 1 << 20;      // one WebSocket message
  std::size_t max_pending_calls = 256;          // unanswered calls per socket
  std::chrono::milliseconds hello_timeout{10'000};
  std::chrono::milliseconds http_idle_timeout{30'000};       // writing an answer
  std::chrono::milliseconds request_header_timeout{5'000};  // a request's headers, and the wait for them
};

class Shell;
class InstanceClaim;

struct ShellConfig {
  InvokeHandler invoke_handler;
  // Runs once on the main loop after the context's windows exist, before any task posted to the
  // loop; an error ends run() with 1.
  std::function<std::expected<void, std::string>(Shell&)> setup;
  std::function<void(Shell&, WindowHandle&, WindowEvent&)> on_window_event;
  // A second start handed over its arguments and working folder.
  std::function<void(Shell&, const std::vector<std::string>& args, const std::string& cwd)> on_second_instance;
  // The native windows' display is lost (its X server has gone); called once, on the presenter's
  // thread, which shows nothing from then on. Without it the shell logs that and ends its loop with 1.
  std::function<void()> on_display_lost;
  std::vector<std::string> args;  // this process's command line, argv[0] first
  std::optional<std::uint16_t> port;               // instead of KESTAVION_SHELL_PORT
  std::optional<std::filesystem::path> test_control;  // instead of KESTAVION_TEST_CONTROL
  std::optional<std::filesystem::path> data_dir;   // keys the runtime folder; default: the data folder
  bool single_instance = true;
  // The role taken early with claim_single_instance (instance.hpp); none: build() takes it.
  std::shared_ptr<InstanceClaim> instance;
  ShellLimits limits;
};

struct BuildError {
  enum class Kind {
    HandedOver,  // another instance runs and took our arguments: exit with 0
    Failed,      // print "Error: " and display(), exit with 1
  };
  Kind kind = Kind::Failed;
  std::string message;

  const std::string& display() const { return message; }
  int exit_code() const { return kind == Kind::HandedOver ? 0 : 1; }
};

class Shell {
 public:
  // Takes the single-instance role (or hands over to the running instance) and binds the server.
  static std::expected<std::unique_ptr<Shell>, BuildError> build(ShellConfig config, AppContext context);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates the context's windows, runs the setup step, then the main loop until exit(); returns
  // the exit code (1 when a window or the setup step failed). Call once, on the thread that built
  // the shell.
  int run();

  std::uint16_t port() const;
  std::string origin() const;  // "http://127.0.0.1:<port>"
  const AppContext& context() const;

  // Events to every page listening to the name, or to the pages of one window. Names are made of
  // letters, digits, '-', '/', ':' and '_'.
  std::expected<void, ShellError> emit(std::string_view event, Json payload);
  std::expected<void, ShellError> emit_to(std::string_view label, std::string_view event, Json payload);

  std::optional<WindowHandle> window(std::string_view label);
  std::expected<WindowHandle, ShellError> create_window(WindowConfig config);

  // Builds the tray icon (one per shell; a second call replaces it).
  std::expected<void, ShellError> create_tray(TrayConfig config);
  std::optional<TrayState> tray() const;

  // Ends the main loop; run() returns `code`.
  void exit(int code);
  // Ends the main loop with 0 and starts the program again once this instance has let go.
  void restart();
  // Runs `task` on the main loop.
  void post(std::function<void(Shell&)> task);
  bool on_main_loop() const;

  // Makes the next `times` requests named `request` ("show", "set_position", "create", ...) on the
  // window `label` (or "tray") fail with `error`; times < 0 until cleared.
  void fail_next(std::string label, std::string request, std::string error, int times = 1);
  void clear_failures();

 private:
  explicit Shell(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace kestavion_shell
