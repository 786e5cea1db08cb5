#pragma once
// The program as a real process for the end-to-end tests: its own environment (no display, no
// session bus, none of the caller's KESTAVION_* variables), standard output and error in files,
// its own process group (so a wrapper and everything it started go together), and the
// test-control channel as the tests' eyes and hands.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestavion_testing/child_exit.hpp"
#include "kestavion_testing/eventually.hpp"
#include "kestavion_testing/temp_dir.hpp"
#include "shell_test_support.hpp"

extern char** environ;

namespace app_e2e {

using shell_test::ControlClient;
using shell_test::Json;
using namespace std::chrono_literals;

// The program under test; a benchmark compares another build's when KV_BENCH_PROGRAM names it.
inline std::string program_path() {
  const char* other = std::getenv("KV_BENCH_PROGRAM");
  return other && *other ? other : KV_PROGRAM;
}

class ProgramProcess {
 public:
  struct Options {
    std::map<std::string, std::optional<std::string>> env;  // set, or (nullopt) removed
    std::vector<std::string> args;                          // after the program's path
    std::optional<std::filesystem::path> cwd;
    std::vector<std::string> wrapper;  // a command the program runs under ("sh", "x.sh", ...)
  };

  ProgramProcess(Options options, const std::filesystem::path& out_dir, const std::string& name)
      : out_(out_dir / (name + ".out")), err_(out_dir / (name + ".err")) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string v(*e);
      const auto eq = v.find('=');
      const auto key = v.substr(0, eq);
      if (key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "DBUS_SESSION_BUS_ADDRESS" ||
          key.starts_with("KESTAVION_") || key == "SPDLOG_LEVEL") {
        continue;
      }
      env[key] = eq == std::string::npos ? "" : v.substr(eq + 1);
    }
    env["KESTAVION_SHELL_PORT"] = "0";
    env["NO_COLOR"] = "1";
    for (const auto& [k, v] : options.env) {
      if (v) env[k] = *v;
      else env.erase(k);
    }
    std::vector<std::string> argv = options.wrapper;
    argv.push_back(program_path());
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_list;
    for (const auto& [k, v] : env) env_list.push_back(k + "=" + v);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env_list) e.push_back(s.data());
    e.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    if (posix_spawnp(&pid_, a[0], &actions, &attr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }

  ~ProgramProcess() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit code, once the process ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s) {
    if (!exit_code_) exit_code_ = kestavion_testing::wait_child_exit(pid_, timeout);
    return exit_code_;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  std::string out() const { return kestavion_testing::read_file(out_); }
  std::string err() const { return kestavion_testing::read_file(err_); }

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// Waits until the program's shell answers on the test-control channel with its setup done (the
// tray exists); false when the program ended or the time ran out.
inline bool wait_ready(ProgramProcess& program, const std::filesystem::path& control,
                       std::chrono::milliseconds timeout = 90s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (program.wait_exit(0ms)) return false;
    if (std::filesystem::exists(control)) {
      try {
        ControlClient ctl(control);
        if (!ctl.request(Json{{"op", "state"}}).value("value", Json()).value("tray", Json()).is_null()) return true;
      } catch (const std::exception&) {
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// How often `what` stands in `text` (a log line said once, say).
inline int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using kestavion_testing::eventually;

}  // namespace app_e2e
