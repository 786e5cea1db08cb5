/*
 * Runs tasks on a thread pool, at once or after a delay; a delayed task is cancelled through a
 * flag read when its timer fires.
 */
#include "kestavion_base/runtime.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <thread>

namespace kestavion_base {

Runtime::Runtime(unsigned threads) : pool_(std::max(1u, threads)) {}

Runtime::~Runtime() {
  stop_.request_stop();
  // Queued tasks are dropped; join then waits for those already running.
  pool_.stop();
  pool_.join();
}

Runtime& Runtime::shared() {
  static Runtime rt(std::max(2u, std::thread::hardware_concurrency()));
  return rt;
}

void Runtime::spawn(std::function<void()> task) { boost::asio::post(pool_, std::move(task)); }

Runtime::TimerHandle Runtime::after(std::chrono::milliseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<boost::asio::steady_timer>(pool_.get_executor(), delay);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The handler keeps the timer alive: its destruction would cancel the wait and the task would
  // not run.
  timer->async_wait([timer, cancelled, task = std::move(task)](const boost::system::error_code& ec) {
    if (!ec && !cancelled->load()) task();
  });
  return TimerHandle{cancelled};
}

void Runtime::TimerHandle::cancel() const {
  if (cancelled) cancelled->store(true);
}

boost::asio::any_io_executor Runtime::executor() { return pool_.get_executor(); }

}  // namespace kestavion_base
