// CPU cost of the three idle hotkey threads (push-to-talk with the key-less default chord, which
// waits for keyboard input while none of its keys is down; toggle without a binding; paste-last
// with a registered chord) against the virtual desktop, as CPU time per second of wall time.
// Target: under 0.5 % of one core in total.
//
// Then it holds the key-less chord down and measures the push-to-talk thread alone, which waits for
// the next key event instead of polling the keys. Target: under 0.1 % of one core.
//
// For comparison it first measures three bare loops that only sleep with periods of 10, 15 and
// 15 ms: what polling loops with those periods would cost on this machine before doing any work.
// Both phases report their wake-ups per second and the CPU time per wake-up.
//
//   hotkey_idle_bench [seconds]      default 5 per phase
//   hotkey_idle_bench --real [seconds]
//       the push-to-talk thread idle and with the chord held on the real desktop (an X display,
//       keys pressed with xdotool; scripts/with-xvfb.sh gives a private one)
#include <fmt/format.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kestavion_hotkey/paste_last.hpp"
#include "kestavion_hotkey/toggle.hpp"
#include "kestavion_hotkey/win.hpp"
#include "kestavion_platform/backend.hpp"
#include "kestavion_platform/virtual_desktop.hpp"

namespace {

namespace vd = kestavion_platform::virtual_desktop;
using kestavion_hotkey::HotkeyConfig;

// Nanoseconds on the CPU per thread named "kv-hk-*" (from the scheduler's per-task accounting).
std::map<std::string, long long> hotkey_thread_cpu_ns() {
  std::map<std::string, long long> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name.rfind("kv-hk-", 0) != 0) continue;
    std::ifstream schedstat(entry.path() / "schedstat");
    long long on_cpu = 0;
    schedstat >> on_cpu;
    out[name] += on_cpu;
  }
  return out;
}

long long process_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

double share_of_core(long long cpu_ns, double wall_s) { return 100.0 * static_cast<double>(cpu_ns) / (wall_s * 1e9); }

struct Share {
  double percent = 0;         // of one core
  double wakeups_per_s = 0;
  double us_per_wakeup = 0;
};

Share share_of(long long cpu_ns, double wakeups, double wall_s) {
  return {share_of_core(cpu_ns, wall_s), wakeups / wall_s, wakeups > 0 ? cpu_ns / 1e3 / wakeups : 0};
}

// Phase 1: bare sleep loops with the hotkey threads' periods.
Share bare_loop_share(double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long long> passes{0};
  std::vector<std::thread> loops;
  for (auto [name, period] : {std::pair{"kv-hk-bare-10", 10}, {"kv-hk-bare-15a", 15}, {"kv-hk-bare-15b", 15}}) {
    loops.emplace_back([&stop, &passes, name, period] {
      pthread_setname_np(pthread_self(), name);
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(period));
        passes.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto before = hotkey_thread_cpu_ns();
  const auto passes_before = passes.load();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const auto after = hotkey_thread_cpu_ns();
  const auto wakeups = static_cast<double>(passes.load() - passes_before);
  stop = true;
  for (auto& t : loops) t.join();
  long long total = 0;
  for (const auto& [name, ns] : after) total += ns - (before.count(name) ? before.at(name) : 0);
  return share_of(total, wakeups, wall);
}

// The push-to-talk thread alone over `seconds`; the wake-ups are the passes of all hotkey loops
// (one PeekMessageW each; the other two loops wake at most once a second while idle).
Share push_to_talk_share(double seconds) {
  const auto cpu = [] {
    const auto all = hotkey_thread_cpu_ns();
    return all.count("kv-hk-ptt") ? all.at("kv-hk-ptt") : 0LL;
  };
  const auto passes = [] { return vd::call_count("PeekMessageW"); };
  const auto before = cpu();
  const auto passes_before = passes();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  return share_of(cpu() - before, static_cast<double>(passes() - passes_before), wall);
}

void print_held(const char* what, const Share& s) {
  fmt::print("  {:<22} {:7.4f} % of one core (target < 0.1 %), {:.1f} wake-ups/s\n", what, s.percent, s.wakeups_per_s);
}

// Ctrl + Win held on the real desktop, pressed through XTest.
int real_desktop(double seconds) {
  if (auto used = kestavion_platform::backend::use_real_desktop(); !used) {
    fmt::print(stderr, "real desktop: {}\n", used.error());
    return 2;
  }
  auto ptt = kestavion_hotkey::PushToTalkHotkeyController::start(HotkeyConfig{{"Ctrl", "Win"}, ""});
  if (!ptt) {
    fmt::print(stderr, "push-to-talk start failed: {}\n", ptt.error().display());
    return 2;
  }
  auto events = std::move(*ptt->take_event_receiver());
  fmt::print("hotkey_idle --real: push-to-talk thread, {:.2f} s per phase\n", seconds);
  print_held("idle", push_to_talk_share(seconds));
  if (std::system("xdotool keydown ctrl+super") != 0 || events.recv_for(std::chrono::seconds(10)) != kestavion_hotkey::HotkeyEvent::Pressed) {
    fmt::print(stderr, "the chord was not seen\n");
    return 2;
  }
  print_held("chord held", push_to_talk_share(seconds));
  return std::system("xdotool keyup ctrl+super") == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--real") return real_desktop(argc > 2 ? std::atof(argv[2]) : 5.0);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const Share bare = bare_loop_share(seconds);
  vd::reset();

  auto ptt = kestavion_hotkey::PushToTalkHotkeyController::start(HotkeyConfig{{"Ctrl", "Win"}, ""});
  if (!ptt) {
    fmt::print(stderr, "push-to-talk start failed: {}\n", ptt.error().display());
    return 2;
  }
  auto toggle = kestavion_hotkey::ToggleHotkeyController::spawn(HotkeyConfig{{"Ctrl", "Shift"}, ""});
  auto paste = kestavion_hotkey::PasteLastHotkeyController::spawn(HotkeyConfig{{"Ctrl", "Alt"}, "V"});
  if (!vd::wait_until([] {
        return vd::find_thread("kv-hk-ptt") && vd::find_thread("kv-hk-toggle") && vd::find_hotkey(0x5503);
      })) {
    fmt::print(stderr, "hotkey threads did not come up\n");
    return 2;
  }

  // Every pass of each idle loop makes exactly one PeekMessageW call.
  const auto threads_before = hotkey_thread_cpu_ns();
  const auto peeks_before = vd::call_count("PeekMessageW");
  const auto process_before = process_cpu_ns();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const auto process_used = process_cpu_ns() - process_before;
  const auto threads_after = hotkey_thread_cpu_ns();
  const auto wakeups = static_cast<double>(vd::call_count("PeekMessageW") - peeks_before);

  long long total = 0;
  fmt::print("hotkey_idle: {:.2f} s wall\n", wall);
  for (const auto& [name, after] : threads_after) {
    const auto used = after - (threads_before.count(name) ? threads_before.at(name) : 0);
    total += used;
    fmt::print("  {:<22} {:8.3f} ms CPU  {:7.4f} % of one core\n", name, used / 1e6, share_of_core(used, wall));
  }
  const Share threads = share_of(total, wakeups, wall);
  fmt::print("  {:<22} {:8.3f} ms CPU  {:7.4f} % of one core (target < 0.5 %)\n", "hotkey threads", total / 1e6,
             threads.percent);
  fmt::print("  {:<22} {:8.3f} ms CPU  {:7.4f} % of one core\n", "whole process", process_used / 1e6,
             share_of_core(process_used, wall));
  fmt::print("  {:<22} {:>8}         {:7.4f} % of one core (10/15/15 ms polling, no work)\n", "bare sleep loops",
             "", bare.percent);
  fmt::print("  {:<22} {:8.1f} /s    {:7.2f} us CPU per wake-up\n", "hotkey wake-ups", threads.wakeups_per_s,
             threads.us_per_wakeup);
  fmt::print("  {:<22} {:8.1f} /s    {:7.2f} us CPU per wake-up\n", "bare wake-ups", bare.wakeups_per_s,
             bare.us_per_wakeup);

  // The user typing in another application: every key transition wakes the push-to-talk thread.
  std::atomic<bool> stop_typing{false};
  std::thread typist([&stop_typing] {
    while (!stop_typing) {
      vd::key_down('A');
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      vd::key_up('A');
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto typing_before = hotkey_thread_cpu_ns();
  const auto typing_peeks_before = vd::call_count("PeekMessageW");
  const auto typing_wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto typing_wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - typing_wall_before).count();
  const auto typing_after = hotkey_thread_cpu_ns();
  const auto typing_wakeups = static_cast<double>(vd::call_count("PeekMessageW") - typing_peeks_before);
  stop_typing = true;
  typist.join();
  long long typing_total = 0;
  for (const auto& [name, after] : typing_after) {
    typing_total += after - (typing_before.count(name) ? typing_before.at(name) : 0);
  }
  const Share typing = share_of(typing_total, typing_wakeups, typing_wall);
  fmt::print("  {:<22} {:8.3f} ms CPU  {:7.4f} % of one core (20 key transitions/s elsewhere)\n", "while typing",
             typing_total / 1e6, typing.percent);

  // Ctrl + Win held: the push-to-talk thread alone.
  auto events = std::move(*ptt->take_event_receiver());
  vd::press_chord({kestavion_platform::win32::VK_CONTROL, kestavion_platform::win32::VK_LWIN});
  if (events.recv_for(std::chrono::seconds(5)) != kestavion_hotkey::HotkeyEvent::Pressed) {
    fmt::print(stderr, "the chord was not seen\n");
    return 2;
  }
  print_held("chord held", push_to_talk_share(seconds));
  vd::release_chord({kestavion_platform::win32::VK_CONTROL, kestavion_platform::win32::VK_LWIN});
  return 0;
}
