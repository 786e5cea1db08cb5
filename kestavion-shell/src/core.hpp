#pragma once
// The shell's inside: shared by the Shell facade, window handles, the server's bridge host and the
// test-control channel.
//
// Threads: the main loop owns the windows and the tray and drives the presenter (which shows them
// on its own UI thread); the network thread owns the server, the bridge sessions, the
// single-instance socket and the test-control socket. They meet only through posted tasks; the
// secrets, the request log, the forced failures and the page evaluations are locked.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge.hpp"
#include "single_instance.hpp"
#include "kestavion_base/locked.hpp"
#include "kestavion_platform/opener.hpp"
#include "kestavion_shell/shell.hpp"
#include "main_loop.hpp"
#include "presenter.hpp"

namespace kestavion_shell::detail {

class Server;
class SingleInstance;
class TestControl;
class Updater;

struct WindowRecord {
  WindowConfig config;
  std::string secret;  // 64 lower-case hex digits
  kestavion_platform::win32::HWND hwnd = nullptr;
  LogicalSize size;
  std::optional<LogicalPosition> position;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool always_on_top = false;
  bool ignore_cursor = false;
  bool focused = false;  // shown natively: as the window manager reports it
};

struct TrayRecord {
  TrayConfig config;
  bool menu_open = false;
};

struct RequestLogEntry {
  std::uint64_t seq = 0;
  std::string target;  // window label, "tray", "opener", "process", "instance"
  std::string request;
  Json args;
  bool ok = true;
  std::string error;
};

struct ForcedFailure {
  std::string target;
  std::string request;
  std::string error;
  int times = 1;  // < 0: until cleared
};

class Core : public std::enable_shared_from_this<Core>, public BridgeHost {
 public:
  Core(ShellConfig config, AppContext context);
  ~Core() override;

  std::optional<BuildError> start();  // single instance, server, test control
  int run();
  void shutdown();

  // ---- any thread
  std::expected<void, ShellError> emit(std::optional<std::string> label, std::string_view event, Json payload);
  bool has_window(std::string_view label) const;
  std::string page_url(std::string_view label);  // with the secret in the fragment; "" if none
  std::vector<std::string> window_labels() const;
  void log_request(std::string target, std::string request, Json args, const std::expected<void, ShellError>& result);
  std::optional<std::string> take_failure(std::string_view target, std::string_view request);
  void fail_next(std::string target, std::string request, std::string error, int times);
  void clear_failures();
  Json request_log_json(bool clear);
  std::size_t connected_pages(const std::string& label);  // network thread answer, waited for

  // ---- main loop: windows (windows.cpp)
  std::expected<void, ShellError> create_window(WindowConfig config);
  std::expected<void, ShellError> destroy_window(const std::string& label);
  // Runs one request on a window: forced failure, then `op`, then the log entry.
  std::expected<void, ShellError> window_request(const std::string& label, std::string_view request, Json args,
                                                 const std::function<std::expected<void, ShellError>(WindowRecord&)>& op);
  std::expected<void, ShellError> request_close(const std::string& label);
  std::optional<WindowState> window_state(const std::string& label);
  void visibility_changed(const std::string& label);
  void emit_resized(const WindowRecord& w);

  // ---- main loop: the windows on screen (native_windows.cpp)
  void start_presenter(const std::optional<std::filesystem::path>& data_dir);
  void present_window(const WindowRecord& w);  // defines it with the presenter
  void present_tray();
  void native_report(const NativeWindowReport& report);
  // Test support: a script run in a window's page, its result collected later by id.
  std::expected<std::uint64_t, std::string> start_page_eval(const std::string& label, std::string script);
  std::optional<std::expected<std::string, std::string>> page_eval_result(std::uint64_t id);
  std::expected<NativeWindowInfo, std::string> native_info(const std::string& label);

  // ---- main loop: tray (tray.cpp)
  std::expected<void, ShellError> create_tray(TrayConfig config);
  std::optional<TrayState> tray_state() const;
  std::expected<void, ShellError> tray_click(const TrayIconEvent& event);
  std::expected<void, ShellError> tray_menu(const std::string& item_id);

  // ---- main loop: commands from pages (shell_commands.cpp)
  void run_invoke(Invocation call);
  void run_shell_command(const std::string& label, const std::string& group, const std::string& command,
                         const Json& args, const Reply& reply, const std::weak_ptr<BridgeSession>& session);
  void second_instance(HandOver hand_over);
  void request_exit(int code, bool restart);

  // ---- main loop: the hotkey editor's pause of the global hotkeys (hotkey_pause.cpp)
  // The pause is held by the page sockets that asked for it and is in effect while one holds it
  // and the main window is shown and has the focus.
  void hold_hotkey_pause(std::uint64_t session, bool paused);
  void release_hotkey_pause(std::uint64_t session);  // the socket closed
  void update_hotkey_pause();                         // after a change of the main window
  bool hotkeys_paused() const { return hotkeys_paused_; }

  // ---- main loop: the updater (updater.cpp), made on first use
  Updater& updater_facility();
  void run_updater_command(const std::string& command, const Json& args, const Reply& reply,
                           const std::weak_ptr<BridgeSession>& session);

  // ---- BridgeHost (network thread)
  std::optional<std::string> label_for_secret(std::string_view secret) override;
  void page_connected(const std::string& label, bool connected, std::uint64_t session) override;
  void invoke(const std::string& label, std::string command, Json args, Reply reply) override;
  void shell_command(const std::string& label, std::string group, std::string command, Json args, Reply reply,
                     std::weak_ptr<BridgeSession> session) override;

  Shell* facade = nullptr;
  ShellConfig config;
  AppContext context;
  MainLoop loop;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> io_work;
  std::thread net_thread;
  std::unique_ptr<Server> server;
  std::unique_ptr<SingleInstance> instance;
  std::unique_ptr<Presenter> presenter;  // none: the windows are state only
  std::unique_ptr<TestControl> test_control;
  std::unique_ptr<Updater> updater;  // after io: stopped and gone before it
  std::filesystem::path runtime_dir;
  std::filesystem::path executable;  // for a restart
  std::optional<kestavion_platform::opener::ScopedRecorder> opener_recorder;
  std::atomic<bool> restart_requested{false};
  bool ran = false;
  bool shut_down = false;

  // Main loop only.
  std::map<std::string, WindowRecord, std::less<>> windows;
  std::optional<TrayRecord> tray;

 private:
  kestavion_base::Locked<std::map<std::string, std::string, std::less<>>> secrets_;  // label -> secret
  kestavion_base::Locked<std::deque<RequestLogEntry>> log_;
  std::atomic<std::uint64_t> log_seq_{0};
  kestavion_base::Locked<std::vector<ForcedFailure>> failures_;
  kestavion_base::Locked<std::map<std::uint64_t, std::optional<std::expected<std::string, std::string>>>> evals_;
  std::atomic<std::uint64_t> eval_seq_{0};
  std::vector<std::string> page_icons_;  // PNG files of the pages' icons, read once
  std::set<std::uint64_t> pause_holders_;  // main loop only: sockets holding the hotkey pause
  bool hotkeys_paused_ = false;
  void register_secret(const std::string& label, std::string secret);
  void unregister_secret(const std::string& label);
};

// "http://127.0.0.1:<port>/<page>#kv-secret=<secret>"
std::string page_address(std::uint16_t port, std::string_view page, std::string_view secret);

}  // namespace kestavion_shell::detail
