#pragma once
// Bounded blocking channel: send() waits while the channel holds `capacity` values.
//
//   auto [tx, rx] = kestavion_hotkey::make_bounded_channel<int>(1);
//   tx.send(1);         // blocks while full; false once the receiver is gone
//   rx.try_recv();      // a value if one waits
//   rx.recv();          // blocks; nothing once every sender is gone and the channel is empty
//
// Senders are copyable; the channel closes for the receiver when the last sender is destroyed.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestavion_hotkey {

namespace detail {
template <class T>
struct BoundedState {
  explicit BoundedState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class BoundedSender {
 public:
  BoundedSender() = default;
  explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) { attach(); }
  BoundedSender(const BoundedSender& o) : state_(o.state_) { attach(); }
  BoundedSender(BoundedSender&& o) noexcept : state_(std::move(o.state_)) {}
  BoundedSender& operator=(BoundedSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~BoundedSender() { detach(); }

  // Waits for room; false (value dropped) when the receiver is gone.
  bool send(T value) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return true;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
class BoundedReceiver {
 public:
  BoundedReceiver() = default;
  explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& o) noexcept {
    release();
    state_ = std::move(o.state_);
    return *this;
  }
  BoundedReceiver(const BoundedReceiver&) = delete;
  BoundedReceiver& operator=(const BoundedReceiver&) = delete;
  ~BoundedReceiver() { release(); }

  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop(lock);
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(state_->mutex);
    return pop(lock);
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return std::nullopt;
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return v;
  }
  void release() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock: values may hold senders of this channel
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_->not_full.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::BoundedState<T>>(capacity);
  BoundedSender<T> tx(state);
  BoundedReceiver<T> rx(std::move(state));
  return {std::move(tx), std::move(rx)};
}

}  // namespace kestavion_hotkey
