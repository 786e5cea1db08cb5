#pragma once
// Bounded broadcast channel: every receiver sees every value sent after it subscribed, as long as
// it keeps up. The channel holds the last `capacity` values; a receiver that fell further behind
// learns how many it missed (Lagged) and continues with the oldest value still held.
// A value sent while no receiver is alive is dropped without notice (send reports 0 receivers).
//
//   auto tx = kestavion_base::Broadcast<int>(16);
//   auto rx = tx.subscribe();
//   tx.send(1);
//   auto r = rx.recv_for(100ms);   // r.value, r.lagged or r.closed
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace kestavion_base {

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(size_t cap) : capacity(cap ? cap : 1) {}
  std::mutex mutex;
  std::condition_variable ready;
  size_t capacity;
  std::deque<T> ring;        // the last `capacity` values
  uint64_t next_seq = 0;     // sequence number of the next value sent
  size_t receivers = 0;
  size_t senders = 0;

  uint64_t oldest_seq() const { return next_seq - ring.size(); }
};
}  // namespace detail

template <class T>
struct BroadcastRecv {
  std::optional<T> value;  // a value, or
  uint64_t lagged = 0;     // > 0: this many values were missed (call recv again), or
  bool closed = false;     // every sender is gone and nothing is left; (all empty: time-out)
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, uint64_t seq) : state_(std::move(s)), seq_(seq) {}
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::move(o.state_)), seq_(o.seq_) {}
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  BroadcastRecv<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return available_locked() || state_->senders == 0; });
    return take_locked();
  }

  template <class Rep, class Period>
  BroadcastRecv<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [&] { return available_locked() || state_->senders == 0; });
    return take_locked();
  }

  BroadcastRecv<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

 private:
  bool available_locked() const { return seq_ < state_->next_seq; }
  BroadcastRecv<T> take_locked() {
    BroadcastRecv<T> r;
    const uint64_t oldest = state_->oldest_seq();
    if (seq_ < oldest) {
      r.lagged = oldest - seq_;
      seq_ = oldest;
      return r;
    }
    if (seq_ < state_->next_seq) {
      r.value = state_->ring[seq_ - oldest];
      ++seq_;
      return r;
    }
    r.closed = state_->senders == 0;
    return r;
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
  uint64_t seq_;
};

template <class T>
class Broadcast {
 public:
  explicit Broadcast(size_t capacity) : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) { attach(); }
  Broadcast(const Broadcast& o) : state_(o.state_) { attach(); }
  Broadcast(Broadcast&& o) noexcept : state_(std::move(o.state_)) {}
  Broadcast& operator=(Broadcast o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Broadcast() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->ready.notify_all();
  }

  // Sends to every live receiver; returns how many there were (0: the value was dropped).
  size_t send(T value) const {
    size_t n = 0;
    {
      std::lock_guard lock(state_->mutex);
      n = state_->receivers;
      if (n == 0) return 0;
      state_->ring.push_back(std::move(value));
      if (state_->ring.size() > state_->capacity) state_->ring.pop_front();
      ++state_->next_seq;
    }
    state_->ready.notify_all();
    return n;
  }

  // A receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next_seq);
  }

  size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace kestavion_base
