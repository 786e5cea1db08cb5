/*
 * Reads process, memory and thread figures from Linux's /proc. The parent links of all processes
 * are collected first and then followed down from one pid; the thread figures build on that list.
 * Processes can end while they are being read, so most missing files lead to skipped entries or
 * zeros rather than errors, and a result is not one consistent snapshot.
 */
#include "kestavion_testing/process_tree.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestavion_testing {

namespace {

bool numeric(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

std::string first_line(const std::filesystem::path& file) {
  std::string line;
  std::ifstream in(file);
  std::getline(in, line);
  return line;
}

// Returns 0 if the file or the field is missing. The colon keeps "Pss" from matching a line such
// as "Pss_Anon:", and stol skips the blanks before the number and stops at the unit.
long field_kb(const std::filesystem::path& file, const std::string& field) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

}  // namespace

// The result leaves out pid itself and is empty if it has no children.
std::vector<std::pair<pid_t, std::string>> descendants(pid_t pid) {
  std::map<pid_t, std::pair<pid_t, std::string>> all;  // pid -> (parent, comm)
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = e.path().filename().string();
    if (!numeric(name)) continue;
    const auto line = first_line(e.path() / "stat");
    // The command name may itself contain blanks and parentheses, so it runs from the first "(" to
    // the last ")". For "42 (a) b) S 7" the name is "a) b", and the rest starts with state S and
    // parent 7.
    const auto open = line.find('('), close = line.rfind(')');
    // Also skips a process that ended after it was listed, since its line is then empty.
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    all[std::stoi(name)] = {parent, line.substr(open + 1, close - open - 1)};
  }
  std::vector<std::pair<pid_t, std::string>> out;
  std::vector<pid_t> frontier{pid};
  // Each found child joins the frontier, so grandchildren and deeper levels are reached as well.
  while (!frontier.empty()) {
    const pid_t p = frontier.back();
    frontier.pop_back();
    for (const auto& [child, info] : all) {
      if (info.first == p) {
        out.emplace_back(child, info.second);
        frontier.push_back(child);
      }
    }
  }
  return out;
}

long status_kb(pid_t pid, const std::string& field) { return field_kb("/proc/" + std::to_string(pid) + "/status", field); }

long smaps_kb(pid_t pid, const std::string& field) {
  return field_kb("/proc/" + std::to_string(pid) + "/smaps_rollup", field);
}

std::map<std::pair<pid_t, pid_t>, ThreadUse> tree_threads(pid_t pid) {
  std::map<std::pair<pid_t, pid_t>, ThreadUse> out;
  auto processes = descendants(pid);
  // descendants() does not report the root, so it is put in front to have its own threads counted.
  processes.emplace(processes.begin(), pid, first_line("/proc/" + std::to_string(pid) + "/comm"));
  for (const auto& [p, comm] : processes) {
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      const auto tid = t.path().filename().string();
      if (!numeric(tid)) continue;
      ThreadUse use{comm, first_line(t.path() / "comm")};
      // The first number in schedstat is the time spent on the CPU, in nanoseconds.
      std::ifstream(t.path() / "schedstat") >> use.cpu_ns;
      std::ifstream status(t.path() / "status");
      // The match must be at the start of the line, otherwise "nonvoluntary_ctxt_switches:" would
      // count too.
      for (std::string line; std::getline(status, line);) {
        // (Involuntary switches are the scheduler's doing: on a busy machine they count other work.)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.wakeups = std::atoll(line.substr(line.find(':') + 1).c_str());
      }
      // Keyed by process and thread id, so two calls can be compared thread by thread.
      out[{p, std::stoi(tid)}] = std::move(use);
    }
  }
  return out;
}

std::string load_averages() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace kestavion_testing
