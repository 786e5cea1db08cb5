/*
 * Opens a target with the desktop's xdg-open, or just notes it while a recorder is alive.
 * Recorders share one process-wide recording behind a mutex, and open() consults it before
 * starting a process.
 */
#include "kestavion_platform/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace kestavion_platform::opener {
namespace {

struct Recording {
  int depth = 0;
  std::vector<std::string> opened;
  std::optional<std::string> fail;
};

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

Recording& recording() {
  static Recording r;
  return r;
}

}  // namespace

std::expected<void, std::string> open(std::string_view target) {
  if (target.empty()) return std::unexpected(std::string("nothing to open"));
  // xdg-open would read such a target as an option.
  if (target.front() == '-') return std::unexpected(std::string("refusing to open a target that starts with '-'"));
  {
    std::lock_guard lock(mutex());
    auto& rec = recording();
    if (rec.depth > 0) {
      if (rec.fail) {
        // The prepared error serves one call only, and the failed target is not recorded.
        auto error = std::move(*rec.fail);
        rec.fail.reset();
        return std::unexpected(std::move(error));
      }
      rec.opened.emplace_back(target);
      return {};
    }
  }
  std::string arg(target);
  char prog[] = "xdg-open";
  char* argv[] = {prog, arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input, output and error all go to /dev/null, detaching the child from this process's
  // terminal.
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, prog, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself. Success only means that the program started; its
  // exit status is not reported.
  if (rc != 0) return std::unexpected(std::string("cannot start xdg-open: ") + std::strerror(rc));
  // Reaped in the background so it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

ScopedRecorder::ScopedRecorder() {
  std::lock_guard lock(mutex());
  // The outermost recorder starts with an empty recording at depth 1. A nested one only raises the
  // depth to 2 and adds to the same list.
  if (recording().depth++ == 0) recording() = Recording{1, {}, {}};
}

ScopedRecorder::~ScopedRecorder() {
  std::lock_guard lock(mutex());
  --recording().depth;
}

std::vector<std::string> ScopedRecorder::opened() const {
  std::lock_guard lock(mutex());
  return recording().opened;
}

void ScopedRecorder::fail_next(std::string error) {
  std::lock_guard lock(mutex());
  recording().fail = std::move(error);
}

}  // namespace kestavion_platform::opener
