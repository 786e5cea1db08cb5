/*
 * Runs real programs for tests on an X display: short commands, a window that records its input,
 * and a sound server of their own. The children start through one spawn helper, which gives each
 * its own process group, no input and an output file; they are ended by signalling that group. A
 * window or server polls until its child is ready or gone, so a failed start shows early. The
 * switch to a private display replaces the whole process, so it belongs before other work, which
 * would otherwise be done twice.
 */
#include "kestavion_testing/real_desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kestavion_testing/child_exit.hpp"
#include "kestavion_testing/temp_dir.hpp"

extern char** environ;

namespace kestavion_testing::real_desktop {

using namespace std::chrono_literals;

namespace {

// Going through a map leaves one entry per name, with `extra` winning: HOME=/home/a and an extra
// HOME of /tmp/x give just HOME=/tmp/x. The split is at the first '=', so A=b=c keeps the value
// b=c.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v(*e);
    const auto eq = v.find('=');
    if (eq != std::string::npos) env[v.substr(0, eq)] = v.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings' own buffers, so `strings` must outlive the result and stay
// unchanged. The closing null is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Returns the child's pid, or -1 when it could not be started. `argv` needs at least the program
// name, which is looked up in PATH.
pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& output) {
  auto env_list = environment_with(env);
  auto a = pointers(argv);
  auto e = pointers(env_list);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the opening of descriptor 1: stderr then shares that open file and its offset, so
  // the two streams do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group numbered like the child's pid. That is what lets kill(-pid) reach
  // the programs the child started as well.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &actions, &attr, a.data(), e.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

bool rerun_on_private_display() {
  // With this variable set the process is not replaced again, which keeps the restart from
  // looping.
  if (std::getenv("KV_XVFB_SESSION")) return std::getenv("DISPLAY") != nullptr;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  for (const auto& arg : args) {
    if (arg.starts_with("--gtest_list_tests")) return false;  // test discovery needs no display
  }
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || args.empty()) return false;
  std::vector<std::string> argv = {"bash", KESTAVION_SOURCE_DIR "/scripts/with-xvfb.sh", exe.string()};
  // The resolved path of the executable stands in for args[0], so that one is skipped; the check
  // for empty args above keeps begin() + 1 valid.
  argv.insert(argv.end(), args.begin() + 1, args.end());
  auto a = pointers(argv);
  execvp("bash", a.data());
  return false;  // exec failed: the tests find no display
}

// `out` holds stdout and stderr together. A command that cannot start gives a default result; one
// that runs too long is killed with its group and keeps the default exit code, but its output so
// far is still returned.
CommandResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  std::chrono::milliseconds timeout) {
  TempDir dir("kv-run");
  const auto output = dir.path() / "out";
  CommandResult result;
  const pid_t pid = spawn(argv, env, output);
  if (pid < 0) return result;
  if (auto code = wait_child_exit(pid, timeout)) {
    result.exit_code = *code;
  } else {
    ::kill(-pid, SIGKILL);
    wait_child_exit(pid, 10s);
  }
  result.out = read_file(output);
  return result;
}

std::vector<int> unused_key_codes() {
  std::vector<int> codes;
  std::istringstream lines(run({"xmodmap", "-pke"}).out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string keycode, eq, first;
    int code = 0;
    // A code is free when nothing follows the '='. "keycode 97 =" yields 97, while "keycode 38 = a
    // A" reads "a" into `first` and is left out.
    if ((words >> keycode >> code >> eq) && !(words >> first)) codes.push_back(code);
  }
  return codes;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& output)
    : pid_(spawn(argv, env, output)) {}

Child::~Child() {
  // Once the exit code has been collected the system may give the pid to another process, so
  // nothing may be signalled any more.
  if (pid_ <= 0 || exit_code_) return;
  ::kill(-pid_, SIGTERM);
  if (!wait_child_exit(pid_, 10s)) {
    ::kill(-pid_, SIGKILL);
    wait_child_exit(pid_, 10s);
  }
}

// Asks with a zero timeout, and as a side effect stores the exit code of a child that has ended.
bool Child::running() { return pid_ > 0 && !wait_exit(0ms); }

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  // The system hands out an exit status once, so it is kept here for later calls. Empty means
  // still running, or never started.
  if (pid_ > 0 && !exit_code_) exit_code_ = wait_child_exit(pid_, timeout);
  return exit_code_;
}

std::filesystem::path TestWindow::executable() { return KESTAVION_TESTING_X11_WINDOW; }

std::unique_ptr<TestWindow> TestWindow::start(const std::filesystem::path& dir, std::vector<std::string> args) {
  static int count = 0;
  // The counter runs on across calls, so windows sharing a directory get separate files:
  // window-1.txt, window-2.txt.
  const std::string name = "window-" + std::to_string(++count);
  std::unique_ptr<TestWindow> window(new TestWindow());
  window->record_ = dir / (name + ".txt");
  const auto ready = dir / (name + ".ready");
  std::vector<std::string> argv = {executable().string(), "--record", window->record_.string(), "--ready", ready.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  window->child_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{}, dir / (name + ".log"));
  // The wait also stops when the program ends, to save the rest of the timeout. That is why the
  // ready file is checked once more afterwards.
  if (!eventually([&] { return std::filesystem::exists(ready) || !window->child_->running(); }) ||
      !std::filesystem::exists(ready)) {
    std::fprintf(stderr, "kestavion-x11-test-window %s without the focus: %s\n",
                 window->child_->running() ? "runs" : "ended", read_file(dir / (name + ".log")).c_str());
    return nullptr;
  }
  return window;
}

std::unique_ptr<TestWindow> TestWindow::open(const std::filesystem::path& dir, const std::string& title,
                                             std::optional<pid_t> claimed_pid) {
  std::vector<std::string> args = {"--title", title};
  if (claimed_pid) args.insert(args.end(), {"--pid", std::to_string(*claimed_pid)});
  return start(dir, std::move(args));
}

std::unique_ptr<TestWindow> TestWindow::grab(const std::filesystem::path& dir, const std::string& chord) {
  return start(dir, {"--grab", chord});
}

std::string TestWindow::received() const { return read_file(record_); }

bool TestWindow::activate() const {
  const auto found = run({"xdotool", "search", "--pid", std::to_string(pid())});
  // The search may list several windows, one id per line, and the first is taken.
  const std::string id = found.out.substr(0, found.out.find('\n'));
  return found.exit_code == 0 && !id.empty() && run({"xdotool", "windowactivate", "--sync", id}).exit_code == 0;
}

// What is played to the sink "speaker" comes back through its monitor as the default microphone
// "testmic", so a recording program hears the file given to play().
PulseServer::PulseServer(const std::filesystem::path& dir) : dir_(dir / "pulse") {
  std::filesystem::create_directories(dir_);
  {
    // The inner block closes the stream, so the script is completely written before the server
    // reads it.
    std::ofstream script(dir_ / "server.pa");
    script << "load-module module-native-protocol-unix socket=" << (dir_ / "native").string() << " auth-anonymous=1\n"
           << "load-module module-null-sink sink_name=speaker sink_properties=device.description=Lautsprecher\n"
           << "load-module module-remap-source master=speaker.monitor source_name=testmic "
              "source_properties=device.description=Test-Mikrofon\n"
           << "set-default-source testmic\n";
  }
  // Its own runtime and home folders: nothing of a session's sound server is touched.
  const std::map<std::string, std::string> env = {
      {"HOME", dir_.string()}, {"XDG_RUNTIME_DIR", dir_.string()}, {"PULSE_RUNTIME_PATH", dir_.string()},
      {"XDG_CONFIG_HOME", dir_.string()}};
  // Without daemonizing, the server stays the spawned process itself, so its pid remains right for
  // signals and for the running() check.
  server_ = std::make_unique<Child>(
      std::vector<std::string>{"pulseaudio", "--daemonize=no", "-n", "-F", (dir_ / "server.pa").string(),
                               "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr"},
      env, dir_ / "server.log");
  ready_ = eventually([&] { return run({"pactl", "--server", address(), "info"}, {}, 10s).exit_code == 0 || !server_->running(); }) &&
           server_->running();
}

std::string PulseServer::address() const { return "unix:" + (dir_ / "native").string(); }

bool PulseServer::play(const std::filesystem::path& wav) const {
  return run({"paplay", "--server", address(), "--device", "speaker", wav.string()}, {}, 120s).exit_code == 0;
}

void PulseServer::stop() { server_.reset(); }

void PulseServer::pause() {
  // Stops the server process alone. If it is destroyed while paused, SIGTERM stays pending and
  // SIGKILL ends it after 10 seconds.
  if (server_) ::kill(server_->pid(), SIGSTOP);
}

void PulseServer::resume() {
  if (server_) ::kill(server_->pid(), SIGCONT);
}

std::size_t PulseServer::recording_streams() const {
  const auto listed = run({"pactl", "--server", address(), "list", "short", "source-outputs"}, {}, 10s);
  std::istringstream lines(listed.out);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("protocol-native") != std::string::npos) ++count;  // clients' streams, not the remap's own
  }
  return count;
}

}  // namespace kestavion_testing::real_desktop
