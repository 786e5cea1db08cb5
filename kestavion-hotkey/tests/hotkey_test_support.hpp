#pragma once
// Shared fixture of the hotkey thread tests: a clean virtual desktop, a log capture, and helpers that
// wait on conditions (never on fixed sleeps).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "kestavion_base/channel.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_hotkey/hotkey_spec.hpp"
#include "kestavion_platform/virtual_desktop.hpp"
#include "kestavion_platform/win32.hpp"

namespace hotkey_test {

namespace vd = kestavion_platform::virtual_desktop;
namespace klog = kestavion_base::log;
using namespace kestavion_platform::win32;
using kestavion_hotkey::HotkeyEvent;
using namespace std::chrono_literals;

inline constexpr auto kWait = 5s;

// True while a thread of this process has this name, or a name starting with it when `prefix`
// (threads without a message queue included).
inline bool os_thread_exists(const std::string& name, bool prefix = false) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && (prefix ? line.rfind(name, 0) == 0 : line == name)) return true;
  }
  return false;
}

inline void quit_hotkey_threads() {
  for (const auto& t : vd::threads()) {
    if (t.name.rfind("kv-hk-", 0) == 0) PostThreadMessageW(t.thread_id, WM_QUIT, 0, 0);
  }
  // Forwarders end once their hotkey thread has gone.
  EXPECT_TRUE(vd::wait_until([] { return !os_thread_exists("kv-hk-", true); }));
}

class HotkeyThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quit_hotkey_threads();
    vd::reset();
    auto pid = vd::open_process({.image_path = u"C:\\Windows\\System32\\notepad.exe"});
    window = vd::open_window({.pid = pid, .title = u"Unbenannt - Editor"});
  }
  void TearDown() override {
    quit_hotkey_threads();
    vd::reset();
  }

  // The queue thread of that name, once it exists.
  static DWORD thread_named(const std::string& name) {
    std::optional<DWORD> tid;
    EXPECT_TRUE(vd::wait_until([&] { return (tid = vd::find_thread(name)).has_value(); }, kWait)) << name;
    return tid.value_or(0);
  }

  static std::optional<HotkeyEvent> next_event(kestavion_base::Receiver<HotkeyEvent>& rx) {
    return rx.recv_for(kWait);
  }

  // After the thread has run a full pass, nothing arrives (the short grace covers the forwarder
  // hop; it is a bound on a negative check, not a synchronisation).
  static void expect_quiet(kestavion_base::Receiver<HotkeyEvent>& rx, DWORD tid) {
    ASSERT_TRUE(vd::sync_thread(tid, kWait));
    EXPECT_EQ(rx.recv_for(100ms), std::nullopt);
  }

  bool logged(klog::Level level, std::string_view message) {
    return vd::wait_until([&] { return cap.contains(level, message); }, kWait);
  }

  klog::ScopedCapture cap;
  HWND window = nullptr;
};

}  // namespace hotkey_test
