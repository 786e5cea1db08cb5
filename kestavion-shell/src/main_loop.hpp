#pragma once
// The main loop: runs posted tasks and timers on one thread and pumps that thread's message queue
// on the virtual desktop, so WinEvent hooks installed on it are called there, as on Windows.
#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>

#include "kestavion_platform/win32.hpp"

namespace kestavion_shell::detail {

class MainLoop {
 public:
  using Task = std::function<void()>;

  // Any thread. Tasks posted after the loop ended are dropped.
  void post(Task task);
  void post_after(std::chrono::milliseconds delay, Task task);

  // Runs on the calling thread until quit(); returns the code given to quit() (or WM_QUIT's).
  int run();
  void quit(int code);
  bool running() const { return running_.load(); }
  bool finished() const { return finished_.load(); }
  bool on_loop_thread() const;
  // Marks the calling thread as the loop's before run() (build and run share it).
  void adopt_current_thread();
  // Ends the loop for good: queued tasks and timers are dropped, later posts too.
  void close();

  // Runs `f` on the loop and waits for its result; at once when already on the loop. Nothing when
  // the loop ended before it ran.
  template <class F, class R = std::invoke_result_t<F>,
            class Out = std::conditional_t<std::is_void_v<R>, std::monostate, R>>
  std::optional<Out> call(F&& f) {
    if (on_loop_thread()) {
      if constexpr (std::is_void_v<R>) {
        f();
        return std::optional<std::monostate>{};
      } else {
        return std::optional<R>(f());
      }
    }
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post([promise, fn = std::forward<F>(f)]() mutable {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    });
    try {
      if constexpr (std::is_void_v<R>) {
        future.get();
        return std::optional<std::monostate>{};
      } else {
        return std::optional<R>(future.get());
      }
    } catch (const std::future_error&) {
      return std::nullopt;  // the loop ended and dropped the task
    }
  }

 private:
  void wake();

  mutable std::mutex m_;
  std::deque<Task> tasks_;
  std::multimap<std::chrono::steady_clock::time_point, Task> timers_;
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> quit_{false};
  std::atomic<int> code_{0};
  std::thread::id loop_thread_{};
  std::atomic<kestavion_platform::win32::DWORD> loop_tid_{0};
};

}  // namespace kestavion_shell::detail
