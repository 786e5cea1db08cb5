#pragma once
// Waiting for a condition in a test: generous deadlines, no fixed sleeps.
#include <chrono>
#include <thread>

namespace kestavion_testing {

// Polls `pred` (every 50 ms) until it holds, at most `timeout`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kestavion_testing
