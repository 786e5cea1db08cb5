#include "kestavion_app/dispatcher.hpp"

#include "kestavion_app/sync_runtime.hpp"
#include "kestavion_base/runtime.hpp"

#include <fmt/format.h>

#include <exception>

namespace kestavion_app {

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

CommandResult run_command(const CommandSpec& spec, const AppState& state, const nlohmann::json& args) {
  try {
    auto read = read_command_args(spec.name, args, spec.args);
    if (!read) return std::unexpected(std::move(read.error()));
    return spec.handler(state, *read);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Interner Fehler in {}: {}", spec.name, e.what()));
  }
}

Dispatcher::Dispatcher(std::shared_ptr<const AppState> state, Executors executors)
    : state_(std::move(state)), executors_(std::move(executors)) {
  if (!executors_.sync) executors_.sync = [](std::function<void()> f) { f(); };
  if (!executors_.async) executors_.async = [](std::function<void()> f) { kestavion_base::Runtime::shared().spawn(std::move(f)); };
  if (!executors_.cloud_sync) executors_.cloud_sync = [](std::function<void()> f) { cloud_sync_runtime().spawn(std::move(f)); };
}

bool Dispatcher::invoke(CommandCall call) const {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) {
    call.reply.reject(fmt::format("Command {} not found", call.name));
    return false;
  }
  auto task = [spec, state = state_, args = std::move(call.args), reply = std::move(call.reply)] {
    reply.answer(run_command(*spec, *state, args));
  };
  const Executor& executor = spec->kind == CommandKind::Sync         ? executors_.sync
                             : spec->pool == TaskPool::CloudSync ? executors_.cloud_sync
                                                                 : executors_.async;
  executor(std::move(task));
  return true;
}

}  // namespace kestavion_app
