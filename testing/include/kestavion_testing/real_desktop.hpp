#pragma once
// Test support for the real desktop: a private X display for the test executable, an ordinary X
// client that records what it receives, a private PulseAudio server, and running the X and sound
// tools (xdotool, xclip, paplay, pactl).
//
//   // at namespace scope of a test file: each test runs on its own Xvfb with openbox
//   const bool kOnPrivateDisplay = kestavion_testing::real_desktop::rerun_on_private_display();
//
//   auto window = TestWindow::open(dir.path(), "Notizen");   // has the focus when this returns
//   run({"xdotool", "type", "abc"});
//   EXPECT_TRUE(eventually([&] { return window->received() == "abc"; }));   // eventually.hpp
//
//   PulseServer pulse(dir.path());          // a null sink "speaker" and a source "testmic"
//   pulse.play(wav);                         // ("Test-Mikrofon") that hears what it plays
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestavion_testing/eventually.hpp"

namespace kestavion_testing::real_desktop {

// Runs this test executable again under scripts/with-xvfb.sh (a private Xvfb, openbox and a
// session bus), unless it runs there already or only lists its tests. Returns whether a private
// display is there.
bool rerun_on_private_display();

struct CommandResult {
  int exit_code = -1;  // -1: did not start or did not end in time (then killed)
  std::string out;     // standard output
};
// Runs a program found on PATH with the environment plus `env`, and waits for it.
CommandResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The key codes of the X server's map that have no symbol (those typing may borrow), as xmodmap
// lists them.
std::vector<int> unused_key_codes();

// A child process in a process group of its own, ended (SIGTERM, then SIGKILL) when dropped.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& output);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool running();
  // Its exit code (128 + the signal that ended it), once it has ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// kestavion-x11-test-window.
class TestWindow {
 public:
  // A window with this title that has the keyboard focus when this returns (nothing on time-out).
  // `claimed_pid`: the process id the window names as its own (_NET_WM_PID), default its own.
  static std::unique_ptr<TestWindow> open(const std::filesystem::path& dir, const std::string& title,
                                          std::optional<pid_t> claimed_pid = std::nullopt);
  // Another program holding a chord such as "ctrl+alt+F9" (nothing on time-out).
  static std::unique_ptr<TestWindow> grab(const std::filesystem::path& dir, const std::string& chord);

  pid_t pid() const { return child_->pid(); }
  static std::filesystem::path executable();
  // Asks the window manager to make it the active window again; true once it is.
  bool activate() const;
  // Everything typed or pasted into it so far, as UTF-8.
  std::string received() const;

 private:
  TestWindow() = default;
  static std::unique_ptr<TestWindow> start(const std::filesystem::path& dir, std::vector<std::string> args);
  std::unique_ptr<Child> child_;
  std::filesystem::path record_;
};

// A private PulseAudio server: a null sink "speaker" ("Lautsprecher") and, as the default source,
// "testmic" ("Test-Mikrofon"), which records what is played into the sink (and silence else).
class PulseServer {
 public:
  explicit PulseServer(const std::filesystem::path& dir);
  bool ready() const { return ready_; }
  // The address for PULSE_SERVER.
  std::string address() const;
  // Plays a WAV file into the sink in real time; true when it played whole.
  bool play(const std::filesystem::path& wav) const;
  // The number of clients' recording streams the server has (pactl list source-outputs).
  std::size_t recording_streams() const;
  // Ends the server.
  void stop();
  // Stops the server's process (SIGSTOP): it keeps its connections and answers nothing until resumed.
  void pause();
  void resume();

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Child> server_;
  bool ready_ = false;
};

using kestavion_testing::eventually;

}  // namespace kestavion_testing::real_desktop
