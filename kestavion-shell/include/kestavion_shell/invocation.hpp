#pragma once
// A program-command call from a page, as the invoke handler receives it.
//
//   bool handler(const Invocation& call) {
//     if (call.command == "app_info") { call.reply.resolve(info_json()); return true; }
//     if (call.command == "list_dictionary") {
//       runtime.spawn([call] { call.reply.resolve(list()); });   // answers later, from any thread
//       return true;
//     }
//     return false;  // the shell rejects with "Command <name> not found"
//   }
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace kestavion_shell {

using Json = nlohmann::ordered_json;

// Answers one call exactly once; thread-safe. Copies share the call: the first answer wins and
// later ones are dropped. A call whose last copy goes away unanswered is rejected with
// "command <name> returned no answer".
class Reply {
 public:
  using Sink = std::function<void(bool ok, Json value)>;

  // The sink receives the one answer: (true, value) or (false, error text as a JSON string).
  static Reply make(std::string command, Sink sink);

  // True when this was the answer.
  bool resolve(Json value) const;
  bool reject(std::string error) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  Json args;          // always a JSON object
  std::string label;  // the window of the calling page
  Reply reply;
};

using InvokeHandler = std::function<bool(const Invocation&)>;

}  // namespace kestavion_shell
