/*
 * Builds one shared runtime on first use and runs each sync loop on its own named thread; stop()
 * signals the loop's token, then blocks until the loop returns.
 */
#include "kestavion_app/sync_runtime.hpp"

#include "kestavion_base/runtime.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace kestavion_app {

kestavion_base::Runtime& cloud_sync_runtime() {
  static kestavion_base::Runtime runtime(8);
  return runtime;
}

SyncTask::SyncTask(std::string name, std::function<void(std::stop_token)> loop) {
  try {
    thread_ = std::jthread([name, loop = std::move(loop)](std::stop_token stop) {
      // Linux rejects thread names over 15 bytes, so a longer one is cut.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      loop(std::move(stop));
    });
  } catch (const std::system_error& e) {
    std::fputs(fmt::format("fatal: cannot create thread {}: {}\n", name, e.what()).c_str(), stderr);
    std::abort();
  }
}

void SyncTask::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace kestavion_app
