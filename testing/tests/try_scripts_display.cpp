// The try scripts a newcomer runs, run as they would be (on a private display from
// scripts/with-xvfb.sh): the program on a free port while the default port is taken, its log
// printed when it fails early, and after SIGTERM or SIGHUP (a closed terminal) nothing of theirs
// left running and no temporary folder left behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kestavion_testing/eventually.hpp"
#include "kestavion_testing/real_desktop.hpp"
#include "kestavion_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestavion_testing::eventually;

constexpr int kDefaultShellPort = 28417;

// The state letter of /proc/<pid>/stat ('Z' for a zombie); 0 when there is no such process.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');  // the command name may hold spaces and parentheses
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '\0';
}

// Holds 127.0.0.1:<port> (when nobody else does already), as a running `make run` would.
class TakenPort {
 public:
  explicit TakenPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ours = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
    if (!ours) {
      EXPECT_EQ(errno, EADDRINUSE) << "port " << port;  // someone else holds it: taken all the same
    }
  }
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;

 private:
  int fd_;
};

// One run of a script from scripts/, with a private temporary folder and a mark in its environment
// that everything it starts inherits.
class ScriptRun {
 public:
  explicit ScriptRun(const std::string& script, std::map<std::string, std::string> env = {}) {
    fs::create_directory(tmp_);
    std::random_device rd;
    mark_ = std::to_string(rd()) + std::to_string(rd());
    env.insert({{"BUILD_DIR", KV_BUILD_DIR}, {"TMPDIR", tmp_.string()}, {"KV_TRY_TEST_MARK", mark_}});
    script_ = std::make_unique<kestavion_testing::real_desktop::Child>(
        std::vector<std::string>{"bash", KESTAVION_SOURCE_DIR "/scripts/" + script}, env, out_);
  }

  ~ScriptRun() {
    // Whatever a failed test left running goes now.
    for (pid_t p : marked_processes()) ::kill(p, SIGKILL);
  }

  std::string output() const { return kestavion_testing::read_file(out_); }
  bool wait_output(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto seen = [&] { return output().find(text) != std::string::npos; };
    return eventually([&] { return seen() || !script_->running(); }, timeout) && seen();
  }

  void signal(int sig) const { ::kill(script_->pid(), sig); }
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) { return script_->wait_exit(timeout); }

  // The live processes that carry this run's mark, the script itself aside.
  std::vector<pid_t> marked_processes() const {
    const std::string entry = std::string("KV_TRY_TEST_MARK=") + mark_ + '\0';
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator("/proc", ec)) {
      const auto name = dir.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t p = std::stoi(name);
      if (p == script_->pid() || process_state(p) == 'Z') continue;
      const std::string env = '\0' + kestavion_testing::read_file(dir.path() / "environ");
      if (env.find('\0' + entry) != std::string::npos) found.push_back(p);
    }
    return found;
  }

  // Nothing of the run is left: no process with its mark, nothing in its temporary folder.
  void expect_nothing_left() const {
    EXPECT_TRUE(eventually([&] { return marked_processes().empty(); }, 10s))
        << marked_processes().size() << " processes of the run still running";
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp_)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << "left in the temporary folder: " << (left.empty() ? "" : left.front());
  }

 private:
  kestavion_testing::TempDir dir_{"kv-try-test"};
  fs::path tmp_ = dir_.path() / "tmp";
  fs::path out_ = dir_.path() / "script.out";
  std::string mark_;
  std::unique_ptr<kestavion_testing::real_desktop::Child> script_;
};

}  // namespace

// With the default port held (a running `make run`), try-login still starts the program (on
// another, free port) and shows how to log in; SIGTERM then ends the program, the fake server, the
// throw-away Secret Service and its bus, and removes their temporary folders.
TEST(TryScripts, LoginRunsOnAFreePortAndEndsWholeOnSigterm) {
  TakenPort taken(kDefaultShellPort);
  ScriptRun run("try-login.sh");
  ASSERT_TRUE(run.wait_output("Passwort: kestavion-test", 180s)) << run.output();
  // How to dictate follows the account, from a later write of the script.
  EXPECT_TRUE(run.wait_output("hold Ctrl + Windows key", 10s)) << run.output();
  std::smatch origin;
  const auto out = run.output();
  ASSERT_TRUE(std::regex_search(out, origin, std::regex(R"(its pages on http://127\.0\.0\.1:(\d+))"))) << out;
  EXPECT_NE(std::stoi(origin[1]), kDefaultShellPort);
  // The accessibility bus stays off: its activation would be reported under the instructions.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(run.output().find("a11y"), std::string::npos) << run.output();

  run.signal(SIGTERM);
  ASSERT_TRUE(run.wait_exit(60s));
  run.expect_nothing_left();
}

// A program that cannot start: the script prints its log (which says why) instead of ending
// silently, fails, and leaves nothing behind.
TEST(TryScripts, LoginPrintsTheLogOfAProgramThatFailsEarly) {
  ScriptRun run("try-login.sh", {{"KESTAVION_WINDOWS", "bogus"}});
  const auto code = run.wait_exit(180s);
  ASSERT_TRUE(code) << run.output();
  EXPECT_NE(*code, 0);
  const auto out = run.output();
  EXPECT_NE(out.find("the program ended (exit code 1); its log:"), std::string::npos) << out;
  EXPECT_NE(out.find("Error: "), std::string::npos) << out;
  EXPECT_NE(out.find("KESTAVION_WINDOWS"), std::string::npos) << out;
  run.expect_nothing_left();
}

// try-dictation shares the clean-up: a closed terminal (SIGHUP) once its program runs ends
// everything it started.
TEST(TryScripts, DictationEndsWholeOnSighup) {
  ScriptRun run("try-dictation.sh");
  ASSERT_TRUE(run.wait_output("pages served origin=", 180s)) << run.output();
  run.signal(SIGHUP);
  ASSERT_TRUE(run.wait_exit(60s));
  run.expect_nothing_left();
}
