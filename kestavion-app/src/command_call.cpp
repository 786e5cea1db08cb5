/*
 * Passes one command result to a sink at most once; the State destructor sends the dropped-reply
 * error when no answer came before it.
 */
#include "kestavion_app/command_call.hpp"

#include <atomic>

namespace kestavion_app {

struct CommandReply::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  ~State() {
    if (!sent.exchange(true) && sink) sink(std::unexpected(std::string(kDroppedReplyText)));
  }
  Sink sink;
  std::atomic<bool> sent{false};
};

CommandReply::CommandReply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool CommandReply::answer(CommandResult result) const {
  // exchange sets the flag and reads its old value in one step, so of two racing calls just one
  // reaches the sink.
  if (state_->sent.exchange(true)) return false;
  if (state_->sink) state_->sink(std::move(result));
  return true;
}

bool CommandReply::answered() const { return state_->sent.load(); }

}  // namespace kestavion_app
