#pragma once
// The real program for the start-up benchmarks, its standard output read line by line on a thread
// of its own: on a fresh data folder, with the loopback fake API server, without a display and the
// session's bus (or, for the windows, with them and the given extra variables).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kestavion_testing/fake_api_server.hpp"

extern char** environ;

namespace startup_bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double ms_since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

struct ProgramOptions {
  bool session = false;                      // keep the display and the session bus
  std::map<std::string, std::string> env;  // more variables
};

// The program, KV_PROGRAM unless KV_BENCH_PROGRAM names another build's.
class Program {
 public:
  Program(const std::filesystem::path& data, const kestavion_testing::FakeApiServer& api, ProgramOptions options = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      const bool session = v.starts_with("DISPLAY=") || v.starts_with("DBUS_SESSION_BUS_ADDRESS=");
      if ((session && !options.session) || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("KESTAVION_") ||
          v.starts_with("SPDLOG_LEVEL=")) {
        continue;
      }
      env.emplace_back(v);
    }
    for (auto& [k, v] : options.env) env.push_back(k + "=" + v);
    for (auto s : {"KESTAVION_DATA_DIR=" + data.string(), "KESTAVION_API_URL=" + api.base_url(),
                   "KESTAVION_PROXY_URL=" + api.proxy_url(), std::string("KESTAVION_SHELL_PORT=0"), std::string("NO_COLOR=1")}) {
      env.push_back(std::move(s));
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<char*> e;
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    const char* other = std::getenv("KV_BENCH_PROGRAM");
    std::string path = other && *other ? other : KV_PROGRAM;
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    start_ = Clock::now();
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buf[4096];
      for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          std::lock_guard lock(mutex_);
          lines_.push_back({Clock::now(), pending.substr(0, nl)});
          pending.erase(0, nl + 1);
        }
      }
      ::close(fd);
    });
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
  }

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return start_; }

  // When a line holding `text` arrived, and the line.
  std::optional<std::pair<Clock::time_point, std::string>> wait_line(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        for (const auto& [t, line] : lines_) {
          if (line.find(text) != std::string::npos) return std::pair{t, line};
        }
      }
      std::this_thread::sleep_for(200us);
    }
    return std::nullopt;
  }

  // Everything it wrote so far.
  std::string text() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& [t, line] : lines_) out += line + "\n";
    return out;
  }

  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  Clock::time_point start_;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

// startup_idle_bench --windows (windows.cpp).
int windows_main(int argc, char** argv);

}  // namespace startup_bench
