// The real program on a fresh data folder, with the loopback fake API server and no display:
//   - start-up: from process start until the shell serves the pages (its log line "pages served",
//     which comes after the dictation hotkey is registered) and until the first page answers over
//     HTTP; also until the setup step is done (the overlay primed). Target: under 300 ms.
//   - idle: CPU time of the whole process over 30 s with nothing happening, per thread and in
//     total, as a share of one core (target: under 0.5 %), with each thread's wake-ups (voluntary
//     context switches) and the process's (target: under 1 per second).
//   - resident memory after start-up (target: under 60 MB; no browser runs without a display).
// Several rounds; the median start-up is reported.
//
//   startup_idle_bench [rounds] [idle seconds]      defaults 5 and 30 (the idle phase runs once)
//   startup_idle_bench --windows [rounds] [idle seconds]     the same with the windows (windows.cpp)
//   KV_BENCH_PROGRAM=<another build's kestavion> startup_idle_bench ...      measures that program
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "kestavion_testing/fake_api_server.hpp"
#include "kestavion_testing/temp_dir.hpp"
#include "program.hpp"

namespace {

using namespace startup_bench;

// 200 from GET /index.html on the program's port.
bool page_answers(int port) {
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    const auto req = fmt::format("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
    boost::asio::write(s, boost::asio::buffer(req));
    char head[16] = {};
    boost::asio::read(s, boost::asio::buffer(head, 12));
    return std::string_view(head, 12) == "HTTP/1.1 200";
  } catch (const std::exception&) {
    return false;
  }
}

struct ThreadCpu {
  long long ns = 0;
  long long switches = 0;  // voluntary context switches: how often it went to sleep and woke again
};

// Per thread name (threads of one name added up): CPU time and wake-ups.
std::map<std::string, ThreadCpu> thread_cpu(pid_t pid) {
  std::map<std::string, ThreadCpu> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::string name;
    std::getline(std::ifstream(t.path() / "comm"), name);
    long long on_cpu = 0;
    std::ifstream(t.path() / "schedstat") >> on_cpu;
    long long switches = 0;
    std::ifstream status(t.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // (Involuntary switches are the scheduler's doing: on a busy machine they count other work.)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        switches += std::atoll(line.substr(line.find(':') + 1).c_str());
      }
    }
    auto& e = out[name];
    e.ns += on_cpu;
    e.switches += switches;
  }
  return out;
}

// The whole process's CPU time (every thread that ever ran), from /proc/<pid>/stat, in ns.
long long process_cpu_ns(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return (utime + stime) * 1'000'000'000LL / sysconf(_SC_CLK_TCK);
}

long long rss_kb(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.substr(6).c_str());
  }
  return 0;
}

struct Startup {
  double served_ms = 0;   // log line "pages served"
  double page_ms = 0;     // first 200 for /index.html
  double setup_ms = 0;    // log line "Overlay-Fenster paint-primed" (after the 60 ms prime)
};

std::optional<Startup> one_start(const kestavion_testing::FakeApiServer& api, Program*& keep,
                                 std::unique_ptr<Program>& holder, const std::filesystem::path& data) {
  holder = std::make_unique<Program>(data, api);
  keep = holder.get();
  auto& p = *holder;
  const auto served = p.wait_line("pages served", 30s);
  if (!served) return std::nullopt;
  const auto at = served->second.find("http://127.0.0.1:");
  const int port = std::atoi(served->second.c_str() + at + 17);
  while (!page_answers(port)) std::this_thread::sleep_for(200us);
  const auto page = Clock::now();
  const auto setup = p.wait_line("Overlay-Fenster paint-primed", 30s);
  if (!setup) return std::nullopt;
  return Startup{ms_since(p.started(), served->first), ms_since(p.started(), page), ms_since(p.started(), setup->first)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--windows") return startup_bench::windows_main(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const double idle_s = argc > 2 ? std::atof(argv[2]) : 30.0;
  kestavion_testing::FakeApiServer api;
  kestavion_testing::TempDir dir("kv-bench-startup");

  std::vector<Startup> starts;
  std::unique_ptr<Program> program;
  Program* last = nullptr;
  for (int i = 0; i < rounds; ++i) {
    const auto data = dir.path() / fmt::format("fresh-{}", i);  // a fresh data folder each time
    auto s = one_start(api, last, program, data);
    if (!s) {
      fmt::print(stderr, "round {}: the program did not come up\n", i);
      return 2;
    }
    starts.push_back(*s);
    if (i + 1 < rounds) {
      const int code = program->stop();
      if (code != 0) fmt::print(stderr, "round {}: exit code {}\n", i, code);
    }
  }
  auto median = [&](double Startup::*field) {
    std::vector<double> v;
    for (const auto& s : starts) v.push_back(s.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  fmt::print("startup_idle: {} starts on a fresh data folder (median, min .. max)\n", rounds);
  for (auto [name, field] : {std::pair{"pages served, hotkey registered", &Startup::served_ms},
                             std::pair{"first page answered", &Startup::page_ms},
                             std::pair{"setup step done", &Startup::setup_ms}}) {
    double lo = 1e9, hi = 0;
    for (const auto& s : starts) {
      lo = std::min(lo, s.*field);
      hi = std::max(hi, s.*field);
    }
    fmt::print("  {:<34} {:7.1f} ms  ({:.1f} .. {:.1f}){}\n", name, median(field), lo, hi,
               field == &Startup::served_ms ? "   target < 300 ms" : "");
  }

  // Idle: the last start, after it has settled (the start-up's prewarm done).
  const pid_t pid = last->pid();
  if (!last->wait_line("prewarm done", 60s)) fmt::print(stderr, "no \"prewarm done\" line within 60 s\n");
  std::this_thread::sleep_for(2s);
  const auto threads_before = thread_cpu(pid);
  const auto process_before = process_cpu_ns(pid);
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_s));
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  const auto process_used = process_cpu_ns(pid) - process_before;
  const auto threads_after = thread_cpu(pid);
  const auto rss = rss_kb(pid);

  fmt::print("idle over {:.1f} s:\n", wall);
  long long threads_total = 0;
  long long wakeups_total = 0;
  std::vector<std::tuple<long long, std::string, long long>> rows;
  for (const auto& [name, after] : threads_after) {
    const auto before = threads_before.count(name) ? threads_before.at(name) : ThreadCpu{};
    rows.emplace_back(after.ns - before.ns, name, after.switches - before.switches);
    threads_total += after.ns - before.ns;
    wakeups_total += after.switches - before.switches;
  }
  std::sort(rows.rbegin(), rows.rend());
  for (const auto& [ns, name, switches] : rows) {
    fmt::print("  {:<18} {:8.3f} ms CPU  {:7.4f} %  {:7.1f} wake-ups/s\n", name, ns / 1e6, 100.0 * ns / (wall * 1e9),
               switches / wall);
  }
  fmt::print("  {:<18} {:8.3f} ms CPU  {:7.4f} % of one core (threads), {:.4f} % (process)   target < 0.5 %\n",
             "whole process", threads_total / 1e6, 100.0 * threads_total / (wall * 1e9),
             100.0 * process_used / (wall * 1e9));
  fmt::print("  {:<18} {:7.2f} wake-ups/s of the threads alive over the whole interval   target < 1\n", "whole process",
             wakeups_total / wall);
  fmt::print("resident memory: {:.1f} MB   target < 60 MB\n", rss / 1024.0);
  const int code = program->stop();
  fmt::print("exit code after SIGTERM: {}\n", code);
  return 0;
}
