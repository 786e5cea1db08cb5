// The real program with its windows on a private X display (scripts/with-xvfb.sh: Xvfb with
// software GL and openbox; the benchmark starts itself under it):
//   - press -> overlay: from the dictation chord going down (test control) until the overlay's
//     window is mapped, and until its pill shows the recording state on screen (every pixel right
//     of the logo as in a first dictation once it settled: the microphone is silent, so the meter
//     reads the same; the logo itself bobs while recording).
//     Target: under 50 ms.
//     Split by the program's log: until the pipeline records ("recording started") and until the
//     shell has asked for the overlay ("Overlay-Fenster eingeblendet"); the rest is the presenter,
//     the X server and the window manager.
//   - memory: resident set, proportional set (shared pages split) and private dirty memory of the
//     program and of every process it started (the web engine's network process and the web process
//     both pages share) with both windows shown. Target: at most 470 MB resident and 115 MB private
//     dirty in total.
//
//   native_windows_bench [rounds]      default 10
//   KV_BENCH_PROGRAM=<another build's kestavion> native_windows_bench    measures that program
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "kestavion_testing/real_desktop.hpp"
#include "native_program.hpp"
#include "x_desktop.hpp"

namespace {

using namespace app_e2e;
using Clock = std::chrono::steady_clock;

constexpr unsigned kCtrl = 0x11;
constexpr unsigned kLeftWin = 0x5B;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Seconds since midnight (UTC) of now, and of the last log line holding `message` (its time stamp
// "...THH:MM:SS.ffffffZ" opens the line).
double day_seconds_now() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<double>(us % (86400LL * 1000000)) / 1e6;
}
std::optional<double> day_seconds_of(const std::string& log, const std::string& message) {
  const auto at = log.rfind(message);
  if (at == std::string::npos) return std::nullopt;
  const auto line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  const auto t = log.find('T', line);
  if (t == std::string::npos || t > at) return std::nullopt;
  return std::stoi(log.substr(t + 1, 2)) * 3600.0 + std::stoi(log.substr(t + 4, 2)) * 60.0 + std::stod(log.substr(t + 7, 9));
}

std::vector<std::uint32_t> capture(const x_desktop::XDesktop& x, int left, int top, int width, int height) {
  std::vector<std::uint32_t> out;
  XImage* img = XGetImage(x.display(), x.root(), left, top, width, height, AllPlanes, ZPixmap);
  if (!img) return out;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) out.push_back(static_cast<std::uint32_t>(XGetPixel(img, col, row)) & 0xFFFFFF);
  }
  XDestroyImage(img);
  return out;
}

// The pill's columns right of its logo (which moves while recording), row by row.
constexpr int kLogoColumns = 40;
bool same_pill(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, int width) {
  if (a.size() != b.size() || width <= kLogoColumns) return false;
  const auto w = static_cast<std::ptrdiff_t>(width);
  for (std::ptrdiff_t row = 0; row * w < std::ssize(a); ++row) {
    const auto from = row * w + kLogoColumns, to = (row + 1) * w;
    if (!std::equal(a.begin() + from, a.begin() + to, b.begin() + from)) return false;
  }
  return true;
}

void chord(NativeProgram& p, const char* action) {
  p.ctl().value(Json{{"op", "desktop_chord"}, {"action", action}, {"vks", {kCtrl, kLeftWin}}});
}

struct Stat {
  double median, min, max;
};

Stat stat(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (!kestavion_testing::real_desktop::rerun_on_private_display()) {
    fmt::print(stderr, "native_windows: cannot start scripts/with-xvfb.sh\n");
    return 2;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const auto load_at_start = kestavion_testing::load_averages();

  kestavion_testing::TempDir dir("kv-bench-native");
  NativeProgram p(dir);
  if (!p.ready() || !eventually([&] { return p.page_ready("main") && p.page_ready("overlay"); }, 60s)) {
    fmt::print(stderr, "native_windows: the program did not come up\n{}\n", p.log());
    return 2;
  }
  p.ctl().value(Json{{"op", "mic_add"}, {"name", "Stille"}, {"source", {{"silence", Json::object()}}}, {"default", true}});
  x_desktop::XDesktop x;
  const Window overlay = p.xid("overlay");
  auto viewable = [&] { return x.geometry(overlay).viewable; };

  // A first dictation: where the pill goes, what it looks like, and the memory with both windows up.
  chord(p, "press");
  if (!eventually(viewable, 10s) ||
      !eventually([&] { return p.eval("overlay", "return document.querySelector('.pill--recording') !== null;") == true; })) {
    fmt::print(stderr, "native_windows: the overlay did not show\n{}\n", p.log());
    return 2;
  }
  std::this_thread::sleep_for(500ms);
  const auto g = x.geometry(overlay);
  auto screen = [&] { return capture(x, g.x, g.y, static_cast<int>(g.width), static_cast<int>(g.height)); };
  const auto pill = screen();
  struct Memory {
    std::string name;
    pid_t pid;
    long rss, pss, dirty;
  };
  auto memory_of = [](std::string name, pid_t pid) {
    return Memory{std::move(name), pid, status_kb(pid, "VmRSS"), kestavion_testing::smaps_kb(pid, "Pss"),
                  kestavion_testing::smaps_kb(pid, "Private_Dirty")};
  };
  std::vector<Memory> memory{memory_of("kestavion", p.process().pid())};
  for (const auto& [pid, comm] : descendants(p.process().pid())) memory.push_back(memory_of(comm, pid));
  chord(p, "release");
  eventually([&] { return !viewable(); }, 10s);

  std::vector<double> mapped_ms, painted_ms, recording_ms, requested_ms;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(300ms);
    if (same_pill(screen(), pill, static_cast<int>(g.width))) {
      fmt::print(stderr, "native_windows: the screen shows the pill while the overlay is hidden\n");
      return 2;
    }
    const auto t0 = Clock::now();
    const double day0 = day_seconds_now();
    chord(p, "press");
    std::optional<double> mapped, painted;
    while (ms_since(t0) < 5000 && !painted) {
      if (!mapped && viewable()) mapped = ms_since(t0);
      if (mapped && same_pill(screen(), pill, static_cast<int>(g.width))) painted = ms_since(t0);
      if (!painted) std::this_thread::sleep_for(200us);
    }
    chord(p, "release");
    if (!mapped || !painted) {
      fmt::print(stderr, "native_windows: round {}: the overlay {} within 5 s\n", i, mapped ? "was not painted" : "was not mapped");
      return 2;
    }
    mapped_ms.push_back(*mapped);
    painted_ms.push_back(*painted);
    const auto log = p.log();
    if (auto t = day_seconds_of(log, "recording started")) recording_ms.push_back((*t - day0) * 1000);
    if (auto t = day_seconds_of(log, "Overlay-Fenster eingeblendet")) requested_ms.push_back((*t - day0) * 1000);
    eventually([&] { return !viewable(); }, 10s);
  }

  fmt::print("native_windows: {} dictations, press -> overlay (median, min .. max)\n", rounds);
  for (auto [name, values] : {std::pair{"recording started", &recording_ms}, std::pair{"overlay requested", &requested_ms},
                              std::pair{"mapped", &mapped_ms}, std::pair{"mapped and painted", &painted_ms}}) {
    if (values->empty()) continue;
    const auto s = stat(*values);
    fmt::print("  {:<20} {:7.1f} ms  ({:.1f} .. {:.1f}){}\n", name, s.median, s.min, s.max,
               values == &painted_ms ? "   target < 50 ms" : "");
  }
  fmt::print("memory with both windows shown, {} processes (resident / proportional / private dirty):\n", memory.size());
  long rss = 0, pss = 0, dirty = 0;
  for (const auto& m : memory) {
    fmt::print("  {:<18} pid {:<7} {:7.1f} MB / {:7.1f} MB / {:7.1f} MB\n", m.name, m.pid, m.rss / 1024.0, m.pss / 1024.0,
               m.dirty / 1024.0);
    rss += m.rss;
    pss += m.pss;
    dirty += m.dirty;
  }
  fmt::print("  {:<30} {:7.1f} MB / {:7.1f} MB / {:7.1f} MB   target <= 470 MB resident, <= 115 MB private dirty\n",
             "total", rss / 1024.0, pss / 1024.0, dirty / 1024.0);
  fmt::print("load averages: {} at the start, {} now\n", load_at_start, kestavion_testing::load_averages());
  return p.quit() == 0 ? 0 : 1;
}
