/*
 * Runs one task and two timers on a two-thread runtime, cancels one timer, and waits until the
 * other two callbacks have counted themselves.
 */
#include "kestavion_base/runtime.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace std::chrono_literals;

TEST(Runtime, RunsTasksAndTimersAndSkipsCancelledTimers) {
  kestavion_base::Runtime rt(2);
  std::mutex m;
  std::condition_variable cv;
  int ran = 0;
  bool cancelled_ran = false;
  auto done = [&] {
    std::lock_guard l(m);
    ++ran;
    cv.notify_all();
  };
  rt.spawn(done);
  rt.after(20ms, done);
  auto h = rt.after(10ms, [&] { cancelled_ran = true; });
  h.cancel();
  std::unique_lock l(m);
  // The predicate also covers callbacks that finished before the wait began. The cancelled timer
  // was due at 10 ms, ahead of the 20 ms one being waited for, so it had its chance to run.
  ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return ran == 2; }));
  EXPECT_FALSE(cancelled_ran);
}
