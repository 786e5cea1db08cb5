// The dispatcher: the command table, name matching, argument reading with the bridge's texts, and
// answering exactly once.
#include "app_fixture.hpp"

#include <set>

using namespace app_test;

namespace {

// Suite for the tests that need the fixture's `state`, temporary data folder and `answer()`
// helper; tests that touch only the command table or a reply object use plain `TEST`.
class Dispatch : public AppFixture {};

}  // namespace

// The totals are pinned on purpose: adding a command means raising 60, and also 28 if it is
// synchronous or 18 if it runs on the cloud-sync pool.
TEST(CommandTable, SixtyUniqueCommandsTwentyEightSynchronous) {
  const auto& table = command_table();
  EXPECT_EQ(table.size(), 60u);
  // A set drops duplicates, so its size equals the table's only while no name occurs twice.
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& command : table) {
    names.insert(command.name);
    // The comparison yields a bool that adds 1 for a synchronous command and 0 for an asynchronous
    // one.
    sync += command.kind == CommandKind::Sync;
    // Both length limits are inclusive; `app_info`, with exactly 8 characters, sits on the lower
    // one.
    EXPECT_GE(command.name.size(), 8u) << command.name;
    EXPECT_LE(command.name.size(), 30u) << command.name;
  }
  EXPECT_EQ(names.size(), 60u);
  EXPECT_EQ(sync, 28);
  // Every command of the dictionary, snippet, persona and sync groups is asynchronous; the ones
  // that wait on the sync server or the sync slots run on the cloud-sync pool.
  int cloud = 0;
  for (const auto& command : table) {
    const std::string n(command.name);
    // The first three words may stand anywhere in the name, while `rfind` with position 0 accepts
    // `sync_` only as a prefix.
    if (n.find("dictionary") != n.npos || n.find("snippet") != n.npos || n.find("persona") != n.npos ||
        n.rfind("sync_", 0) == 0) {
      EXPECT_EQ(command.kind, CommandKind::Async) << n;
    }
    // Here `sync_` counts at any position, and the account commands join in. The kind must still
    // be tested below, because `account_is_unlocked` matches by name but is synchronous.
    const bool sync_side = n.find("sync_") != n.npos || n.find("account_") != n.npos;
    // Counted for every command whatever its name. The name check only shows that matching
    // commands use the pool; the exact total also catches a command without such a name that was
    // put there by mistake.
    if (command.pool == TaskPool::CloudSync) ++cloud;
    if (sync_side && command.kind == CommandKind::Async) {
      EXPECT_EQ(command.pool, TaskPool::CloudSync) << n;
    }
  }
  EXPECT_EQ(cloud, 18);  // 17 asynchronous sync commands and set_kestavion_api_key
}

// The exported table lists every command with its arguments, and its description of each object
// argument matches what the reader takes: the described fields with fitting values are read, and a
// value of another type in any described field is refused naming the type the description expects.
TEST(CommandTable, ExportDescribesWhatTheReaderTakes) {
  const auto exported = command_table_json();
  // This has to stop the test on failure, because a fixed index into the list follows.
  ASSERT_EQ(exported["commands"].size(), command_table().size());
  // The fixed index also pins the export order: moving this command away from the eighth place
  // fails here even if its description is still right.
  const auto& history = exported["commands"][7];
  EXPECT_EQ(history["name"], "set_history_max_entries");
  EXPECT_EQ(history["kind"], "sync");
  EXPECT_EQ(history["args"], nlohmann::ordered_json::parse(R"([{"key":"maxEntries","type":"u32","optional":false}])"));

  const auto& types = exported["types"];
  // Gives one acceptable value for each field type. Every type not named gets 5, so a new field
  // type that takes no number needs its own branch, or the successful read below fails. The return
  // type is spelled out because the branches return different types.
  const auto sample = [](std::string_view type) -> json {
    if (type == "text") return "x";
    if (type == "bool") return true;
    if (type == "text_list") return json::array({"Ctrl"});
    return 5;
  };
  for (auto type : {ArgType::HotkeyRequest, ArgType::AppStyles, ArgType::Translate}) {
    const auto& described = types[std::string(arg_type_name(type))];
    // `described` is const, and a const JSON object must not be indexed with a key it lacks, so
    // the test stops here before the loops read `fields`.
    ASSERT_TRUE(described.contains("fields")) << arg_type_name(type);
    json value = json::object();
    // Fills every described field, so no required field is missing and a refusal further down can
    // only come from the value that was swapped.
    for (const auto& field : described["fields"]) value[field["key"].get<std::string>()] = sample(field["type"].get<std::string>());
    // A table with a single required argument `v` lets the reader run on its own, without a real
    // command or handler.
    const std::vector<ArgSpec> table{{"v", type, false}};
    EXPECT_TRUE(read_command_args("c", json{{"v", value}}, table)) << value.dump();
    for (const auto& field : described["fields"]) {
      // Starts from the good value again for each field, so exactly one field is wrong at a time;
      // otherwise an earlier bad field could decide the error.
      json wrong = value;
      // An empty object fits none of the field types, since `sample` never yields one, and the
      // reader calls it `map` in its text.
      wrong[field["key"].get<std::string>()] = json::object();
      const auto refused = read_command_args("c", json{{"v", wrong}}, table);
      ASSERT_FALSE(refused) << wrong.dump();
      // The error names the argument `v`, not the field inside it. The expected wording is taken
      // from the export itself, so reader and export cannot drift apart unnoticed.
      EXPECT_EQ(refused.error(), fmt::format("invalid args `v` for command `c`: invalid type: map, expected {}",
                                             types[field["type"].get<std::string>()]["expected"].get<std::string>()));
    }
  }
}

TEST_F(Dispatch, NamesMatchExactly) {
  // Differences in case, a trailing or leading space, a missing underscore and an empty name: none
  // is trimmed or folded into `app_info`.
  for (const char* name : {"App_Info", "app_info ", " app_info", "appinfo", ""}) {
    bool answered = false;
    Dispatcher dispatcher(state);
    const bool known = dispatcher.invoke(CommandCall{name, json::object(), CommandReply([&](CommandResult r) {
                                                       answered = true;
                                                       EXPECT_EQ(r.error(), fmt::format("Command {} not found", name));
                                                     })});
    // An unknown name is reported twice: `invoke` returns false, and the reply has already been
    // answered with the error by the time it returns. A caller must not answer again on false.
    EXPECT_FALSE(known) << name;
    EXPECT_TRUE(answered) << name;
  }
}

// Each row: a command, its arguments, and the answer (or "OK" for any success). Argument errors
// never reach the handler, so nothing is written.
TEST_F(Dispatch, ArgumentReading) {
  // `args` is JSON text parsed for each row; `expected` is the full answer including the `ERR:`
  // prefix that `answer()` puts before a rejection.
  struct Case {
    const char* command;
    const char* args;
    const char* expected;
  };
  // The number rows separate two errors: 1.5 is no integer and gives "invalid type", while -1 and
  // 4294967296, one above the largest u32 of 4294967295, are integers out of range and give
  // "invalid value". The same -1 is refused for a u64.
  const Case cases[] = {
      // Missing, null, wrong type, out of range.
      {"set_history_max_entries", "{}", "ERR:command set_history_max_entries missing required key maxEntries"},
      {"set_history_max_entries", R"({"maxEntries":null})",
       "ERR:invalid args `maxEntries` for command `set_history_max_entries`: invalid type: null, expected u32"},
      {"set_history_max_entries", R"({"maxEntries":-1})",
       "ERR:invalid args `maxEntries` for command `set_history_max_entries`: invalid value: integer `-1`, expected u32"},
      {"set_history_max_entries", R"({"maxEntries":"10"})",
       "ERR:invalid args `maxEntries` for command `set_history_max_entries`: invalid type: string \"10\", expected u32"},
      {"set_history_max_entries", R"({"maxEntries":1.5})",
       "ERR:invalid args `maxEntries` for command `set_history_max_entries`: invalid type: floating point `1.5`, expected u32"},
      {"set_history_max_entries", R"({"maxEntries":4294967296})",
       "ERR:invalid args `maxEntries` for command `set_history_max_entries`: invalid value: integer `4294967296`, expected u32"},
      {"set_typing_wpm", R"({"wpm":true})",
       "ERR:invalid args `wpm` for command `set_typing_wpm`: invalid type: boolean `true`, expected u32"},
      {"set_history_enabled", R"({"enabled":"true"})",
       "ERR:invalid args `enabled` for command `set_history_enabled`: invalid type: string \"true\", expected a boolean"},
      {"set_hotkey", R"({"modifiers":["Ctrl",1],"key":"X"})",
       "ERR:invalid args `modifiers` for command `set_hotkey`: invalid type: integer `1`, expected a string"},
      {"set_hotkey", R"({"modifiers":"Ctrl","key":"X"})",
       "ERR:invalid args `modifiers` for command `set_hotkey`: invalid type: string \"Ctrl\", expected a sequence"},
      // The first failing argument decides, in the table's order.
      {"set_hotkey", R"({"key":5})", "ERR:command set_hotkey missing required key modifiers"},
      {"add_dictionary_entry", R"({"to":"x","from":{}})",
       "ERR:invalid args `from` for command `add_dictionary_entry`: invalid type: map, expected a string"},
      {"update_dictionary_entry", R"({"id":null,"enabled":"x"})",
       "ERR:invalid args `id` for command `update_dictionary_entry`: invalid type: null, expected a string"},
      // Object arguments: required fields, the array form, unknown fields, wrong field types.
      {"set_hotkey_binding", R"({"request":{"modifiers":["Ctrl"],"key":"X"}})",
       "ERR:invalid args `request` for command `set_hotkey_binding`: missing field `action`"},
      {"set_hotkey_binding", R"({"request":["cancel",["Ctrl"]]})",
       "ERR:invalid args `request` for command `set_hotkey_binding`: invalid length 2, expected struct "
       "SetHotkeyBindingRequest with 3 elements"},
      {"set_hotkey_binding", R"({"request":"cancel"})",
       "ERR:invalid args `request` for command `set_hotkey_binding`: invalid type: string \"cancel\", expected struct "
       "SetHotkeyBindingRequest"},
      {"set_app_styles", R"({"styles":{"email":null}})",
       "ERR:invalid args `styles` for command `set_app_styles`: invalid type: null, expected a string"},
      {"set_translate_config", R"({"translate":[]})",
       "ERR:invalid args `translate` for command `set_translate_config`: invalid type: sequence, expected struct "
       "TranslateConfig"},
      // Optional arguments: missing and null are the same.
      {"get_usage_stats", "{}", "OK"},
      {"get_usage_stats", R"({"todayCutoffMs":null})", "OK"},
      {"get_usage_stats", R"({"todayCutoffMs":1,"weekCutoffMs":2})", "OK"},
      {"get_usage_stats", R"({"todayCutoffMs":-1})",
       "ERR:invalid args `todayCutoffMs` for command `get_usage_stats`: invalid value: integer `-1`, expected u64"},
      // Asynchronous commands report their argument errors from their task.
      {"remove_dictionary_entry", "{}", "ERR:command remove_dictionary_entry missing required key id"},
      {"sync_login", R"({"loginPassword":7})",
       "ERR:invalid args `loginPassword` for command `sync_login`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    const auto got = answer(c.command, json::parse(c.args));
    if (std::string_view(c.expected) == "OK") {
      // Searching backwards from position 0 tests only the prefix, so `ERR:` further inside a
      // successful answer would not count.
      EXPECT_EQ(got.rfind("ERR:", 0), std::string::npos) << c.command << " " << c.args << " -> " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.command << " " << c.args;
    }
  }
  // This holds for the whole table only because the rows that succeed are plain reads. A
  // successful row that stores a setting or an entry would create these files and hide a refused
  // command that wrote.
  EXPECT_FALSE(std::filesystem::exists(file("config.toml")));
  EXPECT_FALSE(std::filesystem::exists(file("dictionary.json")));
}

TEST_F(Dispatch, ArgumentsThatAreNoObjectHaveNoKeys) {
  // An array is not read by position: the 45 is ignored and `wpm` counts as missing.
  EXPECT_EQ(answer("set_typing_wpm", json::array({45})), "ERR:command set_typing_wpm missing required key wpm");
  // Null arguments are no error in themselves, so a command without required arguments still
  // succeeds. Only the start of the answer is compared.
  EXPECT_EQ(answer("app_info", nullptr).rfind("{\"version\"", 0), 0u);
}

TEST_F(Dispatch, SynchronousCommandsRunOnTheCallingExecutorAsynchronousOnesAsTasks) {
  std::vector<std::function<void()>> main_queue;
  std::vector<std::function<void()>> task_queue;
  std::vector<std::function<void()>> sync_queue;
  // The executors only store the work, so the queue a command lands in shows its routing, and
  // nothing runs until the test calls it.
  Dispatcher dispatcher(state, {.sync = [&](std::function<void()> f) { main_queue.push_back(std::move(f)); },
                                .async = [&](std::function<void()> f) { task_queue.push_back(std::move(f)); },
                                .cloud_sync = [&](std::function<void()> f) { sync_queue.push_back(std::move(f)); }});
  std::vector<std::string> answers;
  auto sink = [&](CommandResult r) { answers.push_back(r ? kestavion_base::json::dump(*r) : r.error()); };
  // True means that the name was found, not that the command has finished; all three calls return
  // it while `answers` is still empty.
  EXPECT_TRUE(dispatcher.invoke({"account_is_unlocked", json::object(), CommandReply(sink)}));
  EXPECT_TRUE(dispatcher.invoke({"voxtral_status", json::object(), CommandReply(sink)}));
  EXPECT_TRUE(dispatcher.invoke({"sync_get_status", json::object(), CommandReply(sink)}));
  ASSERT_EQ(main_queue.size(), 1u);
  ASSERT_EQ(task_queue.size(), 1u);
  ASSERT_EQ(sync_queue.size(), 1u);
  EXPECT_TRUE(answers.empty());
  // Run in the reverse of the calling order, so the expected list, with the sync status first and
  // `false` last, shows that each answer comes from its own task when that task runs.
  sync_queue[0]();
  task_queue[0]();
  main_queue[0]();
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"state":"disabled","last_error":null,"server_version":null})",
                                               R"({"ready":false,"model":"voxtral-mini-latest"})", "false"}));
}

TEST(CommandReplyTest, AnsweredExactlyOnceAndNeverLeftOpen) {
  std::vector<CommandResult> got;
  {
    CommandReply reply([&](CommandResult r) { got.push_back(std::move(r)); });
    // Copies share one answered state, so an answer through either of them closes both.
    auto copy = reply;
    EXPECT_TRUE(reply.answer(ordered_json(1)));
    // The late answer returns false and its text is discarded. The count is checked after the
    // block, so it also proves that destroying two answered copies sends nothing more.
    EXPECT_FALSE(copy.answer(std::unexpected(std::string("zu spät"))));
    EXPECT_TRUE(copy.answered());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0], ordered_json(1));

  got.clear();
  { CommandReply dropped([&](CommandResult r) { got.push_back(std::move(r)); }); }
  ASSERT_EQ(got.size(), 1u);
  // A reply destroyed without an answer sends this text itself, so the caller is never left
  // waiting.
  EXPECT_EQ(got[0].error(), kDroppedReplyText);
}

TEST_F(Dispatch, AHandlerThatThrowsIsAnsweredWithARejection) {
  // The spec is built here and never enters the table, so the pinned counts stay valid. The lambda
  // needs its return type because a body that only throws would be deduced as void.
  const CommandSpec command{"throwing_command", CommandKind::Sync, {}, [](const AppState&, const CommandArgs&) -> CommandResult {
                           throw std::runtime_error("kaputt");
                         }};
  // `run_command` turns the exception into a rejection made of the command name and the text of
  // `what()`, so the exception does not reach the executor.
  EXPECT_EQ(run_command(command, *state, json::object()).error(), "Interner Fehler in throwing_command: kaputt");
}
