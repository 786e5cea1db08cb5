#include "main_loop.hpp"

namespace kestavion_shell::detail {

namespace w = kestavion_platform::win32;

namespace {
// Posted to the loop thread's queue to wake its wait; ignored when taken.
constexpr w::UINT kWakeMessage = w::WM_APP + 0x4B56;
// Upper bound of one wait, in case a wake-up message was lost (a desktop reset drops queues).
// Posts and timers wake the loop, so an idle loop wakes only this rarely.
constexpr std::chrono::milliseconds kMaxWait{10000};
}  // namespace

void MainLoop::post(Task task) {
  {
    std::lock_guard lock(m_);
    if (finished_) return;
    tasks_.push_back(std::move(task));
  }
  wake();
}

void MainLoop::post_after(std::chrono::milliseconds delay, Task task) {
  {
    std::lock_guard lock(m_);
    if (finished_) return;
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  wake();
}

void MainLoop::wake() {
  if (const auto tid = loop_tid_.load(); tid != 0) w::PostThreadMessageW(tid, kWakeMessage, 0, 0);
}

bool MainLoop::on_loop_thread() const {
  std::lock_guard lock(m_);
  return loop_thread_ == std::this_thread::get_id();
}

void MainLoop::adopt_current_thread() {
  std::lock_guard lock(m_);
  loop_thread_ = std::this_thread::get_id();
}

void MainLoop::quit(int code) {
  if (quit_.exchange(true)) return;
  code_ = code;
  wake();
}

int MainLoop::run() {
  adopt_current_thread();
  w::MSG msg{};
  w::PeekMessageW(&msg, nullptr, 0, 0, w::PM_NOREMOVE);  // gives this thread its queue
  loop_tid_ = w::GetCurrentThreadId();
  running_ = true;
  while (!quit_) {
    // Due timers first, then the tasks posted so far; new posts wait for the next pass.
    std::deque<Task> batch;
    std::optional<std::chrono::steady_clock::time_point> next_timer;
    {
      std::lock_guard lock(m_);
      const auto now = std::chrono::steady_clock::now();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        batch.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      for (auto& t : tasks_) batch.push_back(std::move(t));
      tasks_.clear();
      if (!timers_.empty()) next_timer = timers_.begin()->first;
    }
    for (auto& task : batch) {
      if (quit_) break;
      task();
    }
    while (!quit_ && w::PeekMessageW(&msg, nullptr, 0, 0, w::PM_REMOVE)) {
      if (msg.message == w::WM_QUIT) {
        quit(static_cast<int>(msg.wParam));
        break;
      }
      if (msg.message == kWakeMessage) continue;
      w::TranslateMessage(&msg);
      w::DispatchMessageW(&msg);
    }
    if (quit_) break;
    bool idle = false;
    {
      std::lock_guard lock(m_);
      idle = tasks_.empty();
    }
    if (idle) {
      auto wait = kMaxWait;
      if (next_timer) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next_timer - std::chrono::steady_clock::now());
        wait = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), kMaxWait);
      }
      w::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<w::DWORD>(wait.count()), w::QS_ALLINPUT,
                                     w::MWMO_INPUTAVAILABLE);
    }
  }
  running_ = false;
  close();
  return code_;
}

void MainLoop::close() {
  std::deque<Task> tasks;
  std::multimap<std::chrono::steady_clock::time_point, Task> timers;
  {
    std::lock_guard lock(m_);
    finished_ = true;
    loop_tid_ = 0;
    tasks.swap(tasks_);
    timers.swap(timers_);
  }
  // Destroyed outside the lock: a dropped call's promise wakes its waiter with an error.
}

}  // namespace kestavion_shell::detail
