#pragma once
// A shared value behind a reader-writer lock: copies of a Locked<T> all point at one value.
//
//   kestavion_base::Locked<std::string> cell("x");
//   auto copy = cell.read([](const std::string& s) { return s; });
//   cell.write([](std::string& s) { s = "y"; });
//
// The lock is held only for the duration of the callable.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace kestavion_base {

template <class T>
class Locked {
 public:
  Locked() : state_(std::make_shared<State>()) {}
  explicit Locked(T value) : state_(std::make_shared<State>(std::move(value))) {}

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(state_->mutex);
    return std::forward<F>(f)(std::as_const(state_->value));
  }

  template <class F>
  decltype(auto) write(F&& f) const {
    std::unique_lock lock(state_->mutex);
    return std::forward<F>(f)(state_->value);
  }

  T get() const {
    std::shared_lock lock(state_->mutex);
    return state_->value;
  }

  void set(T value) const {
    std::unique_lock lock(state_->mutex);
    state_->value = std::move(value);
  }

  // Takes the value out, leaving a default-constructed one.
  T take() const {
    std::unique_lock lock(state_->mutex);
    return std::exchange(state_->value, T{});
  }

  bool same_as(const Locked& other) const { return state_ == other.state_; }

 private:
  struct State {
    State() = default;
    explicit State(T v) : value(std::move(v)) {}
    mutable std::shared_mutex mutex;
    T value;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kestavion_base
