#pragma once
// The shared task runtime: a Boost.Asio thread pool for asynchronous commands and background
// tasks, with timers. Tasks are plain callables; a task that must stop early checks a flag it owns.
// When the runtime ends (for the shared one: at exit) it first requests its stop token, so that a
// long task that watches it (a request in flight) ends at once instead of holding up the join.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace kestavion_base {

class Runtime {
 public:
  explicit Runtime(unsigned threads);
  ~Runtime();  // requests the stop token, stops the pool and joins it; queued tasks do not run
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide shared runtime (as many threads as cores, at least two), created on first use.
  static Runtime& shared();

  void spawn(std::function<void()> task);
  // Runs `task` once after `delay`. Cancelling the returned handle before it fires skips it.
  struct TimerHandle {
    std::shared_ptr<std::atomic<bool>> cancelled;
    void cancel() const;
  };
  TimerHandle after(std::chrono::milliseconds delay, std::function<void()> task);

  boost::asio::any_io_executor executor();

  // Requested when the runtime begins to end.
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
  boost::asio::thread_pool pool_;
};

}  // namespace kestavion_base
