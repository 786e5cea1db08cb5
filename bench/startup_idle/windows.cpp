// startup_idle_bench --windows: the real program with its windows on a private X display (it starts
// itself under scripts/with-xvfb.sh: Xvfb with software GL, openbox, a session bus), on the real
// desktop (X11, and a private PulseAudio server with one microphone), on a fresh data folder each
// start, with the loopback fake API server:
//   - start-up: from process start until the main window is mapped, and until its page has painted
//     (the title bar's wordmark and buttons on screen); in between, how long a blank window showed
//     (a title-bar row of one colour that is not the page's background). Target: never.
//   - idle, after the last start, with both windows created and hidden (the main window closed
//     through the window manager, as a user leaves the program in the tray): wake-ups per second
//     and share of a core of the program and of every process it started (the web engine's network
//     process and the web process of the pages), per process and for them all. Targets: under 2
//     wake-ups per second and 0.15 % of a core.
//
//   startup_idle_bench --windows [rounds] [idle seconds]      defaults 5 and 60
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include "kestavion_testing/process_tree.hpp"
#include "kestavion_testing/real_desktop.hpp"
#include "kestavion_testing/temp_dir.hpp"
#include "program.hpp"
// Last: Xlib's macros must not reach the headers above.
#include "x_desktop.hpp"

namespace startup_bench {

namespace {

// The pages' background (the dark theme's --kv-bg), which a window may show before its page paints.
constexpr std::uint32_t kPageBackground = 0x0f1215;
// A row through the title bar's wordmark and window buttons.
constexpr int kTitleRow = 16;
constexpr auto kSettle = 60s;

bool near(std::uint32_t a, std::uint32_t b) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 1) return false;
  }
  return true;
}

std::vector<std::uint32_t> row(const x_desktop::XDesktop& x, int left, int top, unsigned width) {
  std::vector<std::uint32_t> out;
  XImage* img = XGetImage(x.display(), x.root(), left, top, width, 1, AllPlanes, ZPixmap);
  if (!img) return out;
  for (unsigned col = 0; col < width; ++col) out.push_back(static_cast<std::uint32_t>(XGetPixel(img, col, 0)) & 0xFFFFFF);
  XDestroyImage(img);
  return out;
}

struct WindowStart {
  std::optional<double> mapped_ms;
  std::optional<double> painted_ms;
  std::optional<double> blank_from_ms;  // the first sample of a blank window
  std::uint32_t blank_colour = 0;
};

// Watches the main window from the program's start until its page has painted.
WindowStart watch_start(const x_desktop::XDesktop& x, Clock::time_point t0, std::optional<Window>& main) {
  WindowStart out;
  main.reset();
  while (Clock::now() - t0 < 60s) {
    if (!main) main = x.named("Kestavion", "Kestavion");
    const auto g = main ? x.geometry(*main) : x_desktop::Geometry{};
    if (g.viewable) {
      const double now = ms_since(t0, Clock::now());
      if (!out.mapped_ms) out.mapped_ms = now;
      const auto line = row(x, g.x, g.y + kTitleRow, g.width);
      if (!line.empty() && std::adjacent_find(line.begin(), line.end(), std::not_equal_to<>()) != line.end()) {
        out.painted_ms = now;
        return out;
      }
      if (!line.empty() && !near(line.front(), kPageBackground) && !out.blank_from_ms) {
        out.blank_from_ms = now;
        out.blank_colour = line.front();
      }
    }
    std::this_thread::sleep_for(200us);
  }
  return out;
}

struct Stat {
  double median, min, max;
};
Stat stat(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// The idle tree: per process its wake-ups and CPU over the interval, with its busiest threads.
void report_idle(pid_t pid, double idle_s) {
  const auto before = kestavion_testing::tree_threads(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_s));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto after = kestavion_testing::tree_threads(pid);

  struct Process {
    std::string name;
    long long ns = 0, wakeups = 0;
    std::vector<std::tuple<long long, std::string, long long>> threads;  // wake-ups, name, ns
  };
  std::map<pid_t, Process> processes;
  for (const auto& [key, use] : after) {
    const auto it = before.find(key);
    const long long ns = use.cpu_ns - (it == before.end() ? 0 : it->second.cpu_ns);
    const long long wakeups = use.wakeups - (it == before.end() ? 0 : it->second.wakeups);
    auto& p = processes[key.first];
    p.name = use.process;
    p.ns += ns;
    p.wakeups += wakeups;
    if (wakeups > 0 || ns > 0) p.threads.emplace_back(wakeups, use.thread, ns);
  }
  fmt::print("idle over {:.1f} s with both windows created and hidden (threads that ended meanwhile are not counted):\n", wall);
  long long ns = 0, wakeups = 0;
  for (auto& [p, use] : processes) {
    std::sort(use.threads.rbegin(), use.threads.rend());
    std::string busiest;
    for (std::size_t i = 0; i < use.threads.size() && i < 4; ++i) {
      busiest += fmt::format("  {} {:.2f}/s", std::get<1>(use.threads[i]), std::get<0>(use.threads[i]) / wall);
    }
    fmt::print("  {:<18} pid {:<7} {:6.2f} wake-ups/s {:7.4f} % of a core {}\n", use.name, p, use.wakeups / wall,
               100.0 * use.ns / (wall * 1e9), busiest);
    ns += use.ns;
    wakeups += use.wakeups;
  }
  fmt::print("  {:<30} {:6.2f} wake-ups/s {:7.4f} % of a core   targets < 2 and < 0.15 %\n", "all of them", wakeups / wall,
             100.0 * ns / (wall * 1e9));
}

}  // namespace

int windows_main(int argc, char** argv) {
  if (!kestavion_testing::real_desktop::rerun_on_private_display()) {
    fmt::print(stderr, "startup_idle --windows: cannot start scripts/with-xvfb.sh\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const double idle_s = argc > 3 ? std::atof(argv[3]) : 60.0;
  const auto load_at_start = kestavion_testing::load_averages();
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go under the tree walk

  kestavion_testing::FakeApiServer api;
  kestavion_testing::TempDir dir("kv-bench-windows");
  kestavion_testing::real_desktop::PulseServer pulse(dir.path());
  if (!pulse.ready()) {
    fmt::print(stderr, "startup_idle --windows: the sound server did not start\n");
    return 2;
  }
  const ProgramOptions options{.session = true,
                               .env = {{"PULSE_SERVER", pulse.address()}, {"XDG_CACHE_HOME", (dir.path() / "cache").string()}}};
  x_desktop::XDesktop x;
  std::unique_ptr<Program> program;
  std::optional<Window> main;
  std::vector<double> mapped, painted, blank;
  std::vector<std::uint32_t> blank_colours;
  for (int i = 0; i < rounds; ++i) {
    if (program) {
      const int code = program->stop();
      if (code != 0) fmt::print(stderr, "round {}: exit code {}\n", i - 1, code);
    }
    program = std::make_unique<Program>(dir.path() / fmt::format("fresh-{}", i), api, options);
    const auto start = watch_start(x, program->started(), main);
    if (!start.mapped_ms || !start.painted_ms) {
      fmt::print(stderr, "round {}: the main window was {} within 60 s\n{}\n", i,
                 start.mapped_ms ? "not painted" : "not mapped", program->text());
      return 2;
    }
    mapped.push_back(*start.mapped_ms);
    painted.push_back(*start.painted_ms);
    blank.push_back(start.blank_from_ms ? *start.painted_ms - *start.blank_from_ms : 0.0);
    if (start.blank_from_ms) blank_colours.push_back(start.blank_colour);
  }
  fmt::print("startup_idle --windows: {} starts on a fresh data folder (median, min .. max)\n", rounds);
  for (auto [name, values] : {std::pair{"main window mapped", &mapped}, std::pair{"its page painted", &painted},
                              std::pair{"a blank window shown", &blank}}) {
    const auto s = stat(*values);
    fmt::print("  {:<24} {:7.1f} ms  ({:.1f} .. {:.1f}){}\n", name, s.median, s.min, s.max,
               values == &blank ? "   target: never" : "");
  }
  if (!blank_colours.empty()) {
    fmt::print("  blank in #{:06x} in {} of {} starts\n", blank_colours.front(), blank_colours.size(), rounds);
  }

  // Idle: the last start, settled, with its main window closed as a user closes it.
  if (!program->wait_line("prewarm done", 60s)) fmt::print(stderr, "no \"prewarm done\" line within 60 s\n");
  x.close(*main);
  if (!kestavion_testing::eventually([&] { return !x.geometry(*main).viewable; }, 10s)) {
    fmt::print(stderr, "the main window did not hide\n");
    return 2;
  }
  std::this_thread::sleep_for(kSettle);
  report_idle(program->pid(), idle_s);
  fmt::print("load averages: {} at the start, {} now\n", load_at_start, kestavion_testing::load_averages());
  const int code = program->stop();
  fmt::print("exit code after SIGTERM: {}\n", code);
  return 0;
}

}  // namespace startup_bench
