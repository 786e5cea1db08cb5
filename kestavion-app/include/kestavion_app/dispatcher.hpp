#pragma once
// The command dispatcher: the one entry point for the pages' command calls. It matches the name
// exactly against the command table, reads the arguments in the table's order, runs a synchronous
// command at once on the calling thread (the shell's main thread) and an asynchronous one as a
// task on the shared runtime, or on the cloud-sync pool for the commands that wait on the sync
// server and the sync slots (sync_runtime.hpp), and answers the call exactly once.
//
//   Dispatcher dispatcher(state);                       // state: std::shared_ptr<const AppState>
//   shell.on_invoke([&](CommandCall call) { dispatcher.invoke(std::move(call)); });
#include "kestavion_app/app_state.hpp"
#include "kestavion_app/command_args.hpp"
#include "kestavion_app/command_call.hpp"

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace kestavion_app {

enum class CommandKind { Sync, Async };
// Where an asynchronous command's task runs.
enum class TaskPool { Shared, CloudSync };

using CommandHandler = std::function<CommandResult(const AppState&, const CommandArgs&)>;

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  std::vector<ArgSpec> args;  // in reading order
  CommandHandler handler;
  TaskPool pool = TaskPool::Shared;
};

// The 60 commands of the bridge.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// The table as data, for fakes of the bridge in the pages' tests: {"commands": [{name, kind
// ("sync"/"async"), args: [{key, type, optional}]}], "types": {type name: describe_arg_type}}.
nlohmann::ordered_json command_table_json();

// Runs the command's handler after reading its arguments; exceptions become a rejection.
CommandResult run_command(const CommandSpec& command, const AppState& state, const nlohmann::json& args);

class Dispatcher {
 public:
  using Executor = std::function<void(std::function<void()>)>;
  struct Executors {
    Executor sync;   // default: at once, on the calling thread
    Executor async;       // default: a task on the shared runtime
    Executor cloud_sync;  // default: a task on cloud_sync_runtime()
  };

  explicit Dispatcher(std::shared_ptr<const AppState> state, Executors executors = {});

  // True when the name is a command (the call is answered now or later); false when it is not,
  // and the call is rejected with "Command {name} not found".
  bool invoke(CommandCall call) const;

 private:
  std::shared_ptr<const AppState> state_;
  Executors executors_;
};

}  // namespace kestavion_app
