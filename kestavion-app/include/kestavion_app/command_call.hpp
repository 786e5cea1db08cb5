#pragma once
// One call of a page command as the dispatcher receives it: the name, the argument object and the
// reply through which it is answered exactly once.
//
//   CommandCall call{"app_info", nlohmann::json::object(),
//                    CommandReply([](CommandResult r) { send_to_page(r); })};
//   dispatcher.invoke(std::move(call));
//
// The reply may be answered from any thread. The first answer wins and later ones are ignored; a
// reply whose last copy is destroyed unanswered rejects with kDroppedReplyText.
#include "kestavion_base/json.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace kestavion_app {

using kestavion_base::json::ordered_json;

// A result value (keys in declared order; null for a command without result) or one error text.
using CommandResult = std::expected<ordered_json, std::string>;

inline constexpr const char* kDroppedReplyText = "Der Befehl wurde ohne Antwort beendet.";

class CommandReply {
 public:
  using Sink = std::function<void(CommandResult)>;

  explicit CommandReply(Sink sink);

  void resolve(ordered_json value) const { answer(std::move(value)); }
  void reject(std::string text) const { answer(std::unexpected(std::move(text))); }
  // Sends the answer unless one was sent already; true when this one was sent.
  bool answer(CommandResult result) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  nlohmann::json args;  // the argument object; anything else counts as one without keys
  CommandReply reply;
};

}  // namespace kestavion_app
