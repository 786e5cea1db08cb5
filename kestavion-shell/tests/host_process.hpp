/*
 * Starts the shell host with a controlled environment and sends its standard output to a file. A
 * test then polls that file for the served address, may signal the process, and waits for its exit
 * code. The exit code is remembered once known, and the waiting methods and the destructor share
 * it to tell whether the child still has to be dealt with. Destroying the object kills a child
 * that is still running.
 */
#pragma once
// kestavion-shell-host as a real process for the tests: its own data folder, any free port, and
// (optionally) a test-control socket; no display, so no browser is started.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestavion_testing/child_exit.hpp"
#include "kestavion_testing/temp_dir.hpp"

extern char** environ;

namespace shell_test {

class HostProcess {
 public:
  struct Options {
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> control;
    std::vector<std::string> args;  // after the program's path
    std::optional<std::filesystem::path> cwd;
    std::vector<std::string> env;  // "NAME=value", replacing an inherited variable of that name
  };

  HostProcess(Options options, const std::filesystem::path& out_file) : out_(out_file) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      // Inherited KESTAVION_ settings are dropped so that the developer's own environment cannot
      // change a test; the ones needed are added below. Without options.control the child
      // therefore gets no control socket, even if the parent has one set.
      if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("KESTAVION_")) continue;
      const bool replaced = std::any_of(options.env.begin(), options.env.end(), [&](const std::string& x) {
        // Compares up to and including the '=': "HOME=/tmp/x" gives "HOME=", which replaces HOME
        // but not HOMEPAGE. Entries need their '=' for this to work.
        return v.starts_with(x.substr(0, x.find('=') + 1));
      });
      if (!replaced) env.emplace_back(v);
    }
    env.push_back("KESTAVION_DATA_DIR=" + options.data_dir.string());
    env.push_back("KESTAVION_SHELL_PORT=0");
    if (options.control) env.push_back("KESTAVION_TEST_CONTROL=" + options.control->string());
    env.insert(env.end(), options.env.begin(), options.env.end());
    std::vector<std::string> argv{KV_SHELL_HOST};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    // These arrays point into the strings of argv and env, so neither vector may change before the
    // spawn. posix_spawn finds the end of each array by its null pointer.
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncating keeps an address from an earlier run out of wait_url. The actions run in order,
    // so a relative output path is opened before the child changes its folder.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    if (posix_spawn(&pid_, KV_SHELL_HOST, &actions, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~HostProcess() {
    // A known exit code means the child is already gone and its pid may belong to another process.
    // The wait after the kill leaves no zombie.
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The address it serves, once it printed it.
  std::optional<std::string> wait_url(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto text = kestavion_testing::read_file(out_);
      // The newline must be there too, or a half-written address could be returned. With
      // "SHELL_URL=abc" and a newline at 13, at is 0 and the 3 characters from 10 are taken.
      if (const auto at = text.find("SHELL_URL="); at != std::string::npos && text.find('\n', at) != std::string::npos) {
        return text.substr(at + 10, text.find('\n', at) - at - 10);
      }
      // A child that ended early will print nothing more, so waiting out the timeout is pointless.
      if (wait_exit(std::chrono::seconds(0))) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // The exit code, once the process ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    // A child can be reaped only once, so later calls answer from the stored code. After a timeout
    // nothing is stored and the call may be repeated.
    if (!exit_code_) exit_code_ = kestavion_testing::wait_child_exit(pid_, timeout);
    return exit_code_;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace shell_test
