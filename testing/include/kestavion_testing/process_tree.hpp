#pragma once
// A process and the processes it started (the program and its web engine's processes), read from
// /proc: who they are, their memory, and what each of their threads used of the CPU and how often
// it woke up; and the machine's load beside them.
#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kestavion_testing {

// The processes started by `pid` and by its children, with their command names.
std::vector<std::pair<pid_t, std::string>> descendants(pid_t pid);

// A field of /proc/<pid>/status in kB ("VmRSS"); 0 when unreadable.
long status_kb(pid_t pid, const std::string& field);
// A field of /proc/<pid>/smaps_rollup in kB ("Pss", "Private_Dirty"); 0 when unreadable.
long smaps_kb(pid_t pid, const std::string& field);

// What one thread has used so far.
struct ThreadUse {
  std::string process;    // the command name of its process
  std::string thread;     // its own
  long long cpu_ns = 0;   // time on a CPU
  long long wakeups = 0;  // voluntary context switches: how often it slept and woke again
};

// Every thread of `pid` and of its descendants, by (process id, thread id).
std::map<std::pair<pid_t, pid_t>, ThreadUse> tree_threads(pid_t pid);

// The machine's load averages over 1, 5 and 15 minutes, as uptime shows them ("1.20 0.80 0.45").
std::string load_averages();

}  // namespace kestavion_testing
