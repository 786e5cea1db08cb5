// The answer of one call: exactly once, from any thread.
#include "kestavion_shell/invocation.hpp"

#include <atomic>

#include <fmt/format.h>

namespace kestavion_shell {

struct Reply::State {
  std::string command;
  Sink sink;
  std::atomic<bool> answered{false};

  bool answer(bool ok, Json value) {
    if (answered.exchange(true)) return false;
    if (sink) sink(ok, std::move(value));
    return true;
  }

  ~State() {
    // A handler that dropped the call must not leave the page waiting for ever.
    if (!answered.load()) answer(false, fmt::format("command {} returned no answer", command));
  }
};

Reply Reply::make(std::string command, Sink sink) {
  Reply r;
  r.state_ = std::make_shared<State>();
  r.state_->command = std::move(command);
  r.state_->sink = std::move(sink);
  return r;
}

bool Reply::resolve(Json value) const { return state_ && state_->answer(true, std::move(value)); }

bool Reply::reject(std::string error) const { return state_ && state_->answer(false, Json(std::move(error))); }

bool Reply::answered() const { return state_ && state_->answered.load(); }

}  // namespace kestavion_shell
