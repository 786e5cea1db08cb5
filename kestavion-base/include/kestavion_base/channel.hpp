#pragma once
// Multi-producer, single-consumer channel with close; unbounded, or bounded with a capacity.
//
//   auto [tx, rx] = kestavion_base::make_channel<int>();      // unbounded
//   auto [ctx, crx] = kestavion_base::make_channel<int>(1);   // send waits while 1 value is queued
//   tx.send(1);                  // false once the receiver is gone
//   std::optional<int> v = rx.recv();   // blocks; nullopt when every sender is gone and the queue is empty
//
// Senders are copyable; the channel closes when the last sender is destroyed (or close() is called
// on the receiver). Values already queued are still delivered after the senders are gone.
// A receiver that waits on something else than the channel (a thread's message queue) can have
// every send wake it: rx.set_send_hook(f) makes each successful send call f after queuing.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestavion_base {

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;  // bounded channels: a value was taken or the receiver went
  std::deque<T> queue;
  size_t capacity;  // 0: unbounded
  size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;  // closed by the receiver
  std::function<void()> send_hook;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues a value (waiting for room in a bounded channel); false when the receiver is gone or
  // closed the channel (the value is dropped).
  bool send(T value) const {
    if (!state_) return false;
    std::function<void()> hook;
    {
      std::unique_lock lock(state_->mutex);
      auto open = [&] { return state_->receiver_alive && !state_->closed; };
      if (state_->capacity > 0)
        state_->room.wait(lock, [&] { return !open() || state_->queue.size() < state_->capacity; });
      if (!open()) return false;
      state_->queue.push_back(std::move(value));
      hook = state_->send_hook;
    }
    state_->ready.notify_one();
    if (hook) hook();
    return true;
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive || state_->closed;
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
    if (last) state_->ready.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    release();
    state_ = std::move(o.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Blocks until a value arrives; nullopt when the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || finished_locked(); });
    return pop_locked();
  }

  // Waits at most `timeout`; nullopt on time-out or when closed and drained (see is_finished()).
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || finished_locked(); });
    return pop_locked();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return pop_locked();
  }

  // Called by every later successful send, after the value is queued, outside the channel's lock.
  void set_send_hook(std::function<void()> hook) {
    std::lock_guard lock(state_->mutex);
    state_->send_hook = std::move(hook);
  }

  // Stops accepting values; queued ones can still be received.
  void close() {
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->ready.notify_all();
    state_->room.notify_all();
  }

  // True when no value will ever arrive again.
  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.empty() && finished_locked();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  bool finished_locked() const { return state_->senders == 0 || state_->closed; }
  std::optional<T> pop_locked() {
    if (state_->queue.empty()) return std::nullopt;
    T v = std::move(state_->queue.front());
    state_->queue.pop_front();
    if (state_->capacity > 0) state_->room.notify_one();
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
    state_->room.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity = 0) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  Sender<T> tx(state);
  Receiver<T> rx(std::move(state));
  return {std::move(tx), std::move(rx)};
}

}  // namespace kestavion_base
