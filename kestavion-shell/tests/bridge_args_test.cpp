/*
 * Checks how arguments sent by a page are read and how a call is answered. The first test runs the
 * readers over one JSON object and compares values and exact error texts, which name the argument,
 * the command and the expected type. The second drives Reply from several threads and then drops
 * one unanswered, collecting what reaches its sink.
 */
#include "kestavion_shell/bridge_args.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace kestavion_shell;

namespace {
// A successful read becomes "<read>", so a case that should have failed shows up as a plain text
// mismatch.
template <class T>
std::string error_of(const ArgResult<T>& r) {
  return r ? std::string("<read>") : r.error();
}
}  // namespace

// One required and one optional reader per type, over the values a page may send.
TEST(BridgeArgs, ReadersAndTheirTexts) {
  // "big" is 2 to the power of 32, one more than a u32 can hold: the same value must pass as u64
  // and fail as u32.
  const Json args = Json::parse(R"({"s":"x","b":true,"n":5,"neg":-1,"f":1.5,"big":4294967296,"nul":null,
                                   "o":{"k":1},"l":["a","b"],"mixed":["a",1]})");
  EXPECT_EQ(require_string(args, "s", "cmd"), "x");
  EXPECT_EQ(require_bool(args, "b", "cmd"), true);
  EXPECT_EQ(require_u32(args, "n", "cmd"), 5u);
  EXPECT_EQ(require_u64(args, "big", "cmd"), 4294967296u);
  EXPECT_EQ(require_i64(args, "neg", "cmd"), -1);
  EXPECT_EQ(require_object(args, "o", "cmd"), (Json{{"k", 1}}));
  EXPECT_EQ(require_string_list(args, "l", "cmd"), (std::vector<std::string>{"a", "b"}));
  // An absent key and an explicit null both read as no value. A required reader tells them apart:
  // the first is a missing key, the second an invalid type.
  EXPECT_EQ(optional_string(args, "missing", "cmd").value(), std::nullopt);
  EXPECT_EQ(optional_bool(args, "nul", "cmd").value(), std::nullopt);
  EXPECT_EQ(optional_u64(args, "n", "cmd").value(), std::optional<std::uint64_t>(5));

  // `result` holds the text a reader really gave, `error` the text expected. Optional readers
  // appear too, since a value of the wrong type is an error for them as well, not an empty answer.
  const struct {
    const char* name;
    std::string result;
    std::string error;
  } cases[] = {
      {"missing", error_of(require_string(args, "nope", "add_dictionary_entry")),
       "command add_dictionary_entry missing required key nope"},
      {"null for a required text", error_of(require_string(args, "nul", "c")),
       "invalid args `nul` for command `c`: invalid type: null, expected a string"},
      {"number for a text", error_of(require_string(args, "n", "c")),
       "invalid args `n` for command `c`: invalid type: integer `5`, expected a string"},
      {"text for a bool", error_of(optional_bool(args, "s", "c")),
       "invalid args `s` for command `c`: invalid type: string \"x\", expected a boolean"},
      {"negative u32", error_of(require_u32(args, "neg", "c")),
       "invalid args `neg` for command `c`: invalid value: integer `-1`, expected u32"},
      {"fraction u32", error_of(optional_u32(args, "f", "c")),
       "invalid args `f` for command `c`: invalid type: floating point `1.5`, expected u32"},
      {"u32 range", error_of(require_u32(args, "big", "c")),
       "invalid args `big` for command `c`: invalid value: integer `4294967296`, expected u32"},
      {"list for an object", error_of(require_object(args, "l", "c")),
       "invalid args `l` for command `c`: invalid type: sequence, expected a map"},
      {"list item", error_of(require_string_list(args, "mixed", "c")),
       "invalid args `mixed` for command `c`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, c.error);
  }
  // The name is repeated exactly as sent, capitals included.
  EXPECT_EQ(command_not_found_error("App_Info"), "Command App_Info not found");
}

// A reply answers once, from any thread; the last copy gone unanswered rejects the call.
TEST(Reply, AnswersExactlyOnce) {
  std::vector<std::pair<bool, Json>> answers;
  std::mutex m;
  // The sink locks because it may be called from whichever thread answers first.
  auto sink = [&](bool ok, Json v) {
    std::lock_guard lock(m);
    answers.emplace_back(ok, std::move(v));
  };
  {
    auto reply = Reply::make("x", sink);
    std::vector<std::thread> threads;
    // Each thread owns a copy of the reply and tries to answer; which of the eight wins is left
    // open, so the number that arrives is not checked.
    for (int i = 0; i < 8; ++i) threads.emplace_back([reply, i] { reply.resolve(i); });
    for (auto& t : threads) t.join();
    // A late answer is turned down with false and does not reach the sink. Leaving the block then
    // drops the last copy, which must not add a rejection after the call was answered.
    EXPECT_FALSE(reply.reject("late"));
    EXPECT_TRUE(reply.answered());
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].first);

  answers.clear();
  { auto dropped = Reply::make("list_dictionary", sink); }
  // The reply was dropped without an answer, so its destruction alone must have produced this one
  // rejection, naming the command.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (std::pair<bool, Json>{false, "command list_dictionary returned no answer"}));
}
