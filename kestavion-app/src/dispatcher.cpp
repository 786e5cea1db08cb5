/*
 * Turns a named call into a run of its handler. invoke finds the table row, picks an executor by
 * kind and pool, and hands it a task that reads the arguments, runs the handler and answers the
 * reply. An unknown name, unreadable arguments and standard exceptions come back as error text
 * through that same reply.
 */
#include "kestavion_app/dispatcher.hpp"

#include "kestavion_app/sync_runtime.hpp"
#include "kestavion_base/runtime.hpp"

#include <fmt/format.h>

#include <exception>

namespace kestavion_app {

const CommandSpec* find_command(std::string_view name) {
  for (const auto& command : command_table()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

CommandResult run_command(const CommandSpec& command, const AppState& state, const nlohmann::json& args) {
  try {
    auto read = read_command_args(command.name, args, command.args);
    if (!read) return std::unexpected(std::move(read.error()));
    return command.handler(state, *read);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Interner Fehler in {}: {}", command.name, e.what()));
  }
}

Dispatcher::Dispatcher(std::shared_ptr<const AppState> state, Executors executors)
    : state_(std::move(state)), executors_(std::move(executors)) {
  // An executor left empty gets a default: sync work runs at once on the caller's thread, the rest
  // on a runtime.
  if (!executors_.sync) executors_.sync = [](std::function<void()> f) { f(); };
  if (!executors_.async) executors_.async = [](std::function<void()> f) { kestavion_base::Runtime::shared().spawn(std::move(f)); };
  if (!executors_.cloud_sync) executors_.cloud_sync = [](std::function<void()> f) { cloud_sync_runtime().spawn(std::move(f)); };
}

bool Dispatcher::invoke(CommandCall call) const {
  const CommandSpec* command = find_command(call.name);
  if (!command) {
    call.reply.reject(fmt::format("Command {} not found", call.name));
    return false;
  }
  // The task owns its arguments and shares the state, so it can outlive this call; the bare
  // command pointer stays valid because the table is static.
  auto task = [command, state = state_, args = std::move(call.args), reply = std::move(call.reply)] {
    reply.answer(run_command(*command, *state, args));
  };
  const Executor& executor = command->kind == CommandKind::Sync         ? executors_.sync
                             : command->pool == TaskPool::CloudSync ? executors_.cloud_sync
                                                                 : executors_.async;
  executor(std::move(task));
  return true;
}

}  // namespace kestavion_app
