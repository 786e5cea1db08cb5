// The shell's life: build (single instance, server, test control), run (windows, setup, main
// loop), shutdown; the facade; events, the request log and forced failures.
#include "kestavion_shell/shell.hpp"
#include "kestavion_shell/instance.hpp"

#include <spawn.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <charconv>
#include <cstdio>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "core.hpp"
#include "kestavion_base/json.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_base/thread.hpp"
#include "kestavion_platform/data_dir.hpp"
#include "kestavion_platform/env.hpp"
#include "kestavion_platform/opener.hpp"
#include "runtime_dir.hpp"
#include "server.hpp"
#include "single_instance.hpp"
#include "test_control.hpp"
#include "update_folder.hpp"
#include "updater.hpp"

// posix_spawn() is given this environment below, so a restarted program sees the same variables,
// KESTAVION_SHELL_PORT among them.
extern char** environ;

namespace kestavion_shell {

namespace {

constexpr std::string_view kTarget = "kestavion_shell";
// log_request() drops the oldest entries once the log holds more than this, so entry 10001 pushes
// out the first.
constexpr std::size_t kMaxLogEntries = 10000;

// The config's port wins, then KESTAVION_SHELL_PORT, then kDefaultPort if the variable is unset or
// empty. The whole text must parse: "8080" gives 8080 and "0" leaves the choice to the system,
// while "80x" stops before its end, "-1" is no unsigned number and "70000" is above the bound.
// Those three end the start with an error instead of falling back to the default.
std::expected<std::uint16_t, std::string> configured_port(const ShellConfig& config) {
  if (config.port) return *config.port;
  auto text = kestavion_platform::env::get("KESTAVION_SHELL_PORT");
  if (!text || text->empty()) return kDefaultPort;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc{} || p != text->data() + text->size() || v > 65535) {
    return std::unexpected(fmt::format("KESTAVION_SHELL_PORT must be a port number from 0 to 65535, not '{}'", *text));
  }
  return static_cast<std::uint16_t>(v);
}

std::optional<std::filesystem::path> configured_test_control(const ShellConfig& config) {
  if (config.test_control) return config.test_control;
  auto v = kestavion_platform::env::get("KESTAVION_TEST_CONTROL");
  if (!v || v->empty()) return std::nullopt;
  return std::filesystem::path(*v);
}

// The error_code form gives an empty string where the plain one would throw, for example when the
// working directory has been deleted.
std::string current_dir() {
  std::error_code ec;
  return std::filesystem::current_path(ec).string();
}

// A hand-over ends the build without a shell, so it travels as a BuildError; the kind lets a
// caller tell it from a failure.
BuildError handed_over() { return BuildError{BuildError::Kind::HandedOver, "handed over to the running instance"}; }

// The program again, with the same arguments, once this process has let go of its port and lock.
// `exe` is the program's path as it was at start: an update replaces the file there.
void start_again(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  // posix_spawn() wants writable strings, hence the copies. argv must be complete before ptrs is
  // filled, since growing it afterwards could leave the pointers dangling. Without stored
  // arguments the path itself becomes argv[0].
  std::vector<std::string> argv = args.empty() ? std::vector<std::string>{exe.string()} : args;
  std::vector<char*> ptrs;
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  pid_t pid = 0;
  // The program run is `exe`, whatever args[0] says. posix_spawn() returns its error number
  // instead of relying on errno, so rc is what gets logged.
  if (const int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, ptrs.data(), environ); rc != 0) {
    kestavion_base::log::error(kTarget, "restart failed", {{"error", std::strerror(rc)}});
  }
}

}  // namespace

namespace detail {

Core::Core(ShellConfig cfg, AppContext ctx) : config(std::move(cfg)), context(std::move(ctx)) {}

Core::~Core() { shutdown(); }

// The instance step comes before the port is bound, so that a second start hands over instead of
// failing on a port in use. The network thread starts last, when everything its handlers touch
// exists. An early return leaves the parts made so far to ~Core(), whose shutdown() skips the
// network part because net_thread is not joinable. The core must already belong to a shared_ptr,
// or weak_from_this() would yield nothing.
std::optional<BuildError> Core::start() {
  auto fail = [](std::string m) { return BuildError{BuildError::Kind::Failed, std::move(m)}; };
  const auto data_dir = config.data_dir ? config.data_dir : kestavion_platform::data_dir();
  // A claim in the config counts only if single_instance is set too. Its own runtime folder is
  // then used, the one its lock was taken in, whatever data_dir says.
  const bool claimed_early = config.single_instance && config.instance;
  if (claimed_early) {
    runtime_dir = config.instance->runtime_dir();
  } else {
    auto rt = ensure_runtime_dir(data_dir);
    if (!rt) return fail(rt.error());
    runtime_dir = *rt;
  }
  std::error_code exe_ec;
  // Read at start because Linux appends " (deleted)" to this link once the file has been replaced,
  // and start_again() would then look for a path that does not exist. If the read fails the path
  // stays empty, which matters only to a later restart.
  executable = std::filesystem::read_symlink("/proc/self/exe", exe_ec);

  if (claimed_early) {
    auto adopted = SingleInstance::adopt(io, *config.instance);
    if (!adopted) return fail(adopted.error());
    instance = std::move(*adopted);
  } else if (config.single_instance) {
    auto acquired = SingleInstance::acquire(io, runtime_dir, config.args, current_dir());
    if (!acquired) return fail(acquired.error());
    if (acquired->first == SingleInstance::Role::HandedOver) return handed_over();
    instance = std::move(acquired->second);
  }

  // Update downloads that a killed run left behind; a running instance's own stay (they are locked).
  kestavion_base::spawn_detached("kv-update-sweep", [] {
    // The thread is detached and captures nothing of the core, so it may outlast a start that
    // fails.
    remove_stale_update_folders(default_temp_root(), process_start_time());
  });

  auto port = configured_port(config);
  if (!port) return fail(port.error());
  // The server keeps references to io, context, config.limits and this core, so all of them must
  // outlive it.
  server = std::make_unique<Server>(io, context, config.limits, *this);
  // A port from the environment (or the default) can be moved by the user.
  constexpr std::string_view kPortHint = "another program uses it: set KESTAVION_SHELL_PORT to a free port, or 0 for any";
  // A port fixed in the config gets no hint: the variable is not read in that case, so setting it
  // would change nothing.
  const std::string_view in_use_hint = config.port ? std::string_view() : kPortHint;
  if (auto bound = server->bind(*port, in_use_hint); !bound) return fail(bound.error());

  const auto control_path = configured_test_control(config);
  if (control_path) {
    test_control = std::make_unique<TestControl>(io, *control_path);
    if (auto bound = test_control->bind(); !bound) return fail(bound.error());
    opener_recorder.emplace();  // a test-controlled instance opens nothing on the desktop
  }

  const bool display = has_display();
  const auto setting = kestavion_platform::env::get("KESTAVION_WINDOWS");
  auto mode = windows_mode(setting, display, control_path.has_value());
  if (!mode) return fail(mode.error());
  // The presenter needs both native mode and a display. Without a display the note below is logged
  // in native mode, and in another mode only if there is no test control.
  if (*mode == WindowsMode::Native && display) {
    start_presenter(data_dir);
  } else if (!display && (*mode == WindowsMode::Native || !control_path)) {
    // Said once: the page addresses alone (without their secrets) cannot reach the program.
    static std::once_flag said;
    std::call_once(said, [&] {
      kestavion_base::log::info(kTarget, "the windows need a graphical session (DISPLAY or WAYLAND_DISPLAY); they are kept as state",
                                {{"origin", server->origin()}});
    });
  }

  // Keeps io.run() from returning while no handler is pending; shutdown() drops it.
  io_work.emplace(io.get_executor());
  // Server::start() belongs to the network thread, so it is queued here and runs once io.run()
  // begins below.
  boost::asio::post(io, [this] {
    server->start();
    if (instance) {
      // The hand-over arrives on the network thread and moves to the main loop, where
      // second_instance() runs. The pointers are weak because the core owns the instance that
      // stores this callback; a strong one would form a cycle and the core would never be
      // destroyed.
      instance->start([weak = weak_from_this()](HandOver h) {
        if (auto core = weak.lock()) {
          core->loop.post([weak, h = std::move(h)]() mutable {
            if (auto c = weak.lock()) c->second_instance(std::move(h));
          });
        }
      });
    }
    if (test_control) test_control->start(weak_from_this());
  });
  net_thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "kv-shell-net");
    io.run();
  });
  return std::nullopt;
}

// Makes the calling thread the loop thread and stays until the loop ends. Returns the code given
// to quit(), or 1 if a window or the setup step fails; every way out goes through shutdown()
// first. The facade must be set by then, as setup receives it.
int Core::run() {
  ran = true;
  loop.adopt_current_thread();
  kestavion_base::log::info(kTarget, "pages served", {{"origin", server->origin()}});
  for (const auto& w : context.windows) {
    if (auto r = create_window(w); !r) {
      std::fprintf(stderr, "Error: window '%s' cannot be created: %s\n", w.label.c_str(), r.error().display().c_str());
      shutdown();
      return 1;
    }
  }
  // The setup step runs before anything posted to the loop.
  if (config.setup) {
    std::expected<void, std::string> r;
    // An exception from setup becomes the same kind of error as a returned one, so both are
    // printed and end with code 1 after a full shutdown.
    try {
      r = config.setup(*facade);
    } catch (const std::exception& e) {
      r = std::unexpected(std::string(e.what()));
    }
    if (!r) {
      std::fprintf(stderr, "Error: setup of the window shell failed: %s\n", r.error().c_str());
      shutdown();
      return 1;
    }
  }
  const int code = loop.run();
  // A test-controlled instance never starts again; shutdown() lets go of the channel, so ask first.
  const bool again = restart_requested && !test_control;
  shutdown();
  if (again) start_again(executable, config.args);
  return code;
}

// run(), ~Shell() and ~Core() all call this; the flag makes the later calls return at once. The
// main loop and the presenter are closed first, then the network thread is stopped and joined, and
// only then are the objects its handlers use destroyed.
void Core::shutdown() {
  if (shut_down) return;
  shut_down = true;
  if (hotkeys_paused_) update_hotkey_pause();  // a pause never outlives the shell
  if (updater) updater->stop();  // a download under way ends now
  loop.close();
  presenter.reset();  // closes the windows on screen
  if (net_thread.joinable()) {
    // The stop calls must run on the network thread, so they are posted and waited for. The
    // handler refers to `stopped` on this stack, which holds even after a time-out because join()
    // comes before the end of this block.
    std::promise<void> stopped;
    auto done = stopped.get_future();
    boost::asio::post(io, [this, &stopped] {
      server->stop();
      if (instance) instance->stop();
      if (test_control) test_control->stop();
      stopped.set_value();
    });
    done.wait_for(std::chrono::seconds(5));
    // A moment for the close frames to go out.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Dropping the work guard alone would let run() continue while handlers are pending; io.stop()
    // ends it regardless. From then on emit() and connected_pages() see io.stopped() and give up
    // early.
    io_work.reset();
    io.stop();
    net_thread.join();
  }
  // Without a call to run() the window records are only dropped, and DestroyWindow is not called
  // for them.
  if (ran) {
    for (auto& [label, rec] : windows) kestavion_platform::win32::DestroyWindow(rec.hwnd);
  }
  windows.clear();
  // Removes the socket file and releases the lock, which has to happen before start_again(), or
  // the new process would try to hand over to this one. The server object stays, so port() and
  // origin() still work after a shutdown.
  instance.reset();
  test_control.reset();
}

// The checks and the frame are done on the caller's thread; only the finished frame goes to the
// network thread, where the hub belongs. Success therefore means queued, not received by a page.
// `event` is copied because the caller's view may be gone when the handler runs.
std::expected<void, ShellError> Core::emit(std::optional<std::string> label, std::string_view event, Json payload) {
  if (!valid_event_name(event)) return std::unexpected(ShellError{fmt::format("invalid event name '{}'", event)});
  if (label && !has_window(*label)) return std::unexpected(ShellError{fmt::format("no window labelled '{}'", *label)});
  if (shut_down || io.stopped()) return std::unexpected(ShellError{"the shell is not running"});
  auto frame = event_frame(event, payload);
  boost::asio::post(io, [this, label = std::move(label), event = std::string(event), frame = std::move(frame)] {
    server->hub().emit(label, event, frame);
  });
  return {};
}

// Asks the network thread and blocks for up to two seconds; a time-out gives 0, like a stopped
// shell. The promise is shared so that a handler running after the time-out still has something to
// set. Called on the network thread itself, this would wait for its own handler and return 0.
std::size_t Core::connected_pages(const std::string& label) {
  if (!net_thread.joinable() || io.stopped()) return 0;
  auto promise = std::make_shared<std::promise<std::size_t>>();
  auto future = promise->get_future();
  boost::asio::post(io, [this, promise, label] { promise->set_value(server->hub().count(label)); });
  if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return 0;
  return future.get();
}

void Core::log_request(std::string target, std::string request, Json args, const std::expected<void, ShellError>& result) {
  RequestLogEntry e{++log_seq_, std::move(target), std::move(request), std::move(args), result.has_value(),
                    result ? std::string() : result.error().display()};
  log_.write([&](auto& log) {
    log.push_back(std::move(e));
    while (log.size() > kMaxLogEntries) log.pop_front();
  });
}

// Copy and clear share one write() call; split in two, an entry added in between would be cleared
// without having been read. Clearing leaves log_seq_ alone, so numbering goes on.
Json Core::request_log_json(bool clear) {
  return log_.write([&](auto& log) {
    Json out = Json::array();
    for (const auto& e : log) {
      Json j{{"seq", e.seq}, {"target", e.target}, {"request", e.request}, {"args", e.args}, {"ok", e.ok}};
      if (!e.ok) j["error"] = e.error;
      out.push_back(std::move(j));
    }
    if (clear) log.clear();
    return out;
  });
}

// Takes the oldest matching entry and uses up one of its times. With times 2 the first call leaves
// 1, the second reaches 0 and erases the entry, and the third finds nothing. A negative count is
// not reduced, so such an entry lasts until clear_failures().
std::optional<std::string> Core::take_failure(std::string_view target, std::string_view request) {
  return failures_.write([&](auto& fs) -> std::optional<std::string> {
    for (auto it = fs.begin(); it != fs.end(); ++it) {
      if (it->target != target || it->request != request) continue;
      std::string error = it->error;
      if (it->times > 0 && --it->times == 0) fs.erase(it);
      return error;
    }
    return std::nullopt;
  });
}

void Core::fail_next(std::string target, std::string request, std::string error, int times) {
  // A zero count must not be stored: take_failure() erases only entries whose count was above
  // zero, so this one would fail requests without end.
  if (times == 0) return;
  failures_.write([&](auto& fs) { fs.push_back(ForcedFailure{std::move(target), std::move(request), std::move(error), times}); });
}

void Core::clear_failures() {
  failures_.write([](auto& fs) { fs.clear(); });
}

void Core::page_connected(const std::string& label, bool connected, std::uint64_t session) {
  kestavion_base::log::debug(kTarget, connected ? "page connected" : "page disconnected", {{"label", label}});
  if (connected) return;
  // Only a disconnect needs work on the main loop: a page that goes away while holding a hotkey
  // pause could no longer lift it.
  loop.post([weak = weak_from_this(), session] {
    if (auto c = weak.lock()) c->release_hotkey_pause(session);
  });
}

void Core::invoke(const std::string& label, std::string command, Json args, Reply reply) {
  // The handler runs on the main loop, not on the caller's thread. The weak pointer lets a queued
  // call lapse if the core has been destroyed meanwhile.
  loop.post([weak = weak_from_this(), call = Invocation{std::move(command), std::move(args), label, std::move(reply)}]() mutable {
    if (auto c = weak.lock()) c->run_invoke(std::move(call));
  });
}

void Core::shell_command(const std::string& label, std::string group, std::string command, Json args, Reply reply,
                         std::weak_ptr<BridgeSession> session) {
  loop.post([weak = weak_from_this(), label, group = std::move(group), command = std::move(command),
             args = std::move(args), reply = std::move(reply), session = std::move(session)] {
    if (auto c = weak.lock()) c->run_shell_command(label, group, command, args, reply, session);
  });
}

}  // namespace detail

// ---- single instance, claimed early ------------------------------------------------------------

std::expected<std::shared_ptr<InstanceClaim>, BuildError> claim_single_instance(const std::vector<std::string>& args) {
  return claim_single_instance(args, kestavion_platform::data_dir());
}

// Lets a program find out that it is a second start before it builds anything else. The claim must
// then go into the config, with single_instance set. If it stays alive outside the config, start()
// meets a lock held by its own process and tries to hand over to itself.
std::expected<std::shared_ptr<InstanceClaim>, BuildError> claim_single_instance(
    const std::vector<std::string>& args, const std::optional<std::filesystem::path>& data_dir) {
  auto rt = detail::ensure_runtime_dir(data_dir);
  if (!rt) return std::unexpected(BuildError{BuildError::Kind::Failed, rt.error()});
  auto claimed = detail::SingleInstance::claim(*rt, args, current_dir());
  if (!claimed) return std::unexpected(BuildError{BuildError::Kind::Failed, claimed.error()});
  // A null claim without an error means the running instance has confirmed the hand-over.
  if (!*claimed) return std::unexpected(handed_over());
  return std::move(*claimed);
}

// ---- facade ---------------------------------------------------------------------------------

Shell::Shell(std::shared_ptr<detail::Core> core) : core_(std::move(core)) { core_->facade = this; }

Shell::~Shell() {
  // Shut down first, facade cleared second: tasks on the main loop, such as second_instance(),
  // dereference the facade.
  core_->shutdown();
  core_->facade = nullptr;
}

std::expected<std::unique_ptr<Shell>, BuildError> Shell::build(ShellConfig config, AppContext context) {
  auto core = std::make_shared<detail::Core>(std::move(config), std::move(context));
  // If start() fails, the core goes out of scope here and ~Core() undoes what was already set up.
  if (auto error = core->start()) return std::unexpected(std::move(*error));
  return std::unique_ptr<Shell>(new Shell(std::move(core)));
}

int Shell::run() { return core_->run(); }
std::uint16_t Shell::port() const { return core_->server->port(); }
std::string Shell::origin() const { return core_->server->origin(); }
const AppContext& Shell::context() const { return core_->context; }

std::expected<void, ShellError> Shell::emit(std::string_view event, Json payload) {
  return core_->emit(std::nullopt, event, std::move(payload));
}

std::expected<void, ShellError> Shell::emit_to(std::string_view label, std::string_view event, Json payload) {
  return core_->emit(std::string(label), event, std::move(payload));
}

std::optional<WindowHandle> Shell::window(std::string_view label) {
  if (!core_->has_window(label)) return std::nullopt;
  return WindowHandle(core_, std::string(label));
}

std::expected<WindowHandle, ShellError> Shell::create_window(WindowConfig config) {
  // Copied before the config is moved away, since the handle needs it afterwards. The result below
  // has two layers: the outer one fails if the loop did not run the call, the inner one if the
  // window could not be created.
  const auto label = config.label;
  auto r = core_->loop.call([&] { return core_->create_window(std::move(config)); });
  if (!r) return std::unexpected(ShellError{"the shell is not running"});
  if (!*r) return std::unexpected(r->error());
  return WindowHandle(core_, label);
}

std::expected<void, ShellError> Shell::create_tray(TrayConfig config) {
  auto r = core_->loop.call([&] { return core_->create_tray(std::move(config)); });
  if (!r) return std::unexpected(ShellError{"the shell is not running"});
  return *r;
}

std::optional<TrayState> Shell::tray() const {
  auto r = core_->loop.call([&] { return core_->tray_state(); });
  // A loop that does not run the call and a shell without a tray both come back as nullopt.
  return r ? *r : std::nullopt;
}

void Shell::exit(int code) { core_->request_exit(code, false); }
void Shell::restart() { core_->request_exit(0, true); }

void Shell::post(std::function<void(Shell&)> task) {
  core_->loop.post([this, task = std::move(task)] { task(*this); });
}

bool Shell::on_main_loop() const { return core_->loop.on_loop_thread(); }

void Shell::fail_next(std::string label, std::string request, std::string error, int times) {
  core_->fail_next(std::move(label), std::move(request), std::move(error), times);
}

void Shell::clear_failures() { core_->clear_failures(); }

}  // namespace kestavion_shell
