// The command table: every command of the bridge with its kind, its arguments in reading order and
// its handler.
#include "commands_internal.hpp"
#include "kestavion_app/dispatcher.hpp"

namespace kestavion_app {

namespace {

// Short names for the rows below. The kind decides where a handler runs: by default the dispatcher
// runs a Sync command directly on the calling thread, so a handler that waits for long would hold
// up that caller and belongs under Async.
constexpr auto Sync = CommandKind::Sync;
constexpr auto Async = CommandKind::Async;
// Asynchronous commands that wait on the sync server or a sync slot run on the cloud-sync pool.
constexpr auto CloudSync = TaskPool::CloudSync;

// The last field is the optional flag, which command_table_json also writes out. The callers here
// pass string literals as keys, so the characters behind the view live as long as the program.
ArgSpec required(std::string_view key, ArgType type) { return {key, type, false}; }
// The handler reads such an argument with args.opt and has to cope with its absence, as
// get_usage_stats does for its two cutoffs.
ArgSpec optional(std::string_view key, ArgType type) { return {key, type, true}; }

// Each row gives name, kind, arguments and handler, and for some Async commands the pool. A pool
// on a Sync row would have no effect, because Dispatcher::invoke looks at the kind first. Names
// must be unique: find_command returns the first match, so a second row with the same name would
// never run. Keys and types must agree with what the handler reads: "todayCutoffMs" is U64 here
// and is read as std::uint64_t in get_usage_stats.
std::vector<CommandSpec> build_table() {
  using T = ArgType;
  namespace c = commands;
  const std::vector<ArgSpec> none;
  // Shared by sync_setup, sync_login and snippets_sync_login. snippets_sync_setup takes no
  // arguments, unlike its counterpart sync_setup.
  const std::vector<ArgSpec> login{required("loginPassword", T::Text)};
  // For commands that need nothing but an id. The update commands spell out their own list because
  // optional fields follow the id there.
  const std::vector<ArgSpec> id{required("id", T::Text)};
  // The order of the rows has no effect on lookup by name, but command_table_json lists the
  // commands in this order.
  return {
      {"app_info", Sync, none, c::app_info},
      {"get_hotkey", Sync, none, c::get_hotkey},
      {"set_hotkey", Sync, {required("modifiers", T::TextList), required("key", T::Text)}, c::set_hotkey},
      {"get_hotkeys", Sync, none, c::get_hotkeys},
      {"set_hotkey_binding", Sync, {required("request", T::HotkeyRequest)}, c::set_hotkey_binding},
      {"get_history_config", Sync, none, c::get_history_config},
      {"set_history_enabled", Sync, {required("enabled", T::Bool)}, c::set_history_enabled},
      {"set_history_max_entries", Sync, {required("maxEntries", T::U32)}, c::set_history_max_entries},
      {"get_app_styles", Sync, none, c::get_app_styles},
      {"set_app_styles", Sync, {required("styles", T::AppStyles)}, c::set_app_styles},
      {"set_auto_detect", Sync, {required("enabled", T::Bool)}, c::set_auto_detect},
      {"get_onboarding_complete", Sync, none, c::get_onboarding_complete},
      {"set_onboarding_complete", Sync, {required("complete", T::Bool)}, c::set_onboarding_complete},
      {"get_translate_config", Sync, none, c::get_translate_config},
      {"set_translate_config", Sync, {required("translate", T::Translate)}, c::set_translate_config},
      {"list_translate_languages", Sync, none, c::list_translate_languages},
      {"get_usage_cloud_sync", Sync, none, c::get_usage_cloud_sync},
      {"set_usage_cloud_sync", Sync, {required("enabled", T::Bool)}, c::set_usage_cloud_sync},
      {"set_typing_wpm", Sync, {required("wpm", T::U32)}, c::set_typing_wpm},
      {"get_selected_mic", Sync, none, c::get_selected_mic},
      {"set_selected_mic", Sync, {optional("name", T::Text)}, c::set_selected_mic},
      {"list_microphones", Async, none, c::list_microphones},
      {"list_history", Sync, none, c::list_history},
      {"clear_history", Sync, none, c::clear_history},
      {"open_history_folder", Sync, none, c::open_history_folder},
      {"get_usage_stats", Sync, {optional("todayCutoffMs", T::U64), optional("weekCutoffMs", T::U64)}, c::get_usage_stats},
      {"voxtral_status", Async, none, c::voxtral_status},
      {"refresh_voxtral", Async, none, c::refresh_voxtral},
      {"get_kestavion_api_key", Sync, none, c::get_kestavion_api_key},
      {"set_kestavion_api_key", Async, {required("key", T::Text)}, c::set_kestavion_api_key, CloudSync},
      {"cancel_pipeline", Sync, none, c::cancel_pipeline},
      {"account_is_unlocked", Sync, none, c::account_is_unlocked},
      {"list_personas", Async, none, c::list_personas},
      {"get_active_persona", Async, none, c::get_active_persona},
      {"set_active_persona", Async, id, c::set_active_persona},
      {"list_dictionary", Async, none, c::list_dictionary},
      {"add_dictionary_entry", Async,
       {required("from", T::Text), required("to", T::Text), optional("caseSensitive", T::Bool),
        optional("wordBoundary", T::Bool)},
       c::add_dictionary_entry},
      {"update_dictionary_entry", Async,
       {required("id", T::Text), optional("from", T::Text), optional("to", T::Text), optional("caseSensitive", T::Bool),
        optional("wordBoundary", T::Bool), optional("enabled", T::Bool)},
       c::update_dictionary_entry},
      {"remove_dictionary_entry", Async, id, c::remove_dictionary_entry},
      {"list_text_snippets", Async, none, c::list_text_snippets},
      {"add_text_snippet", Async,
       {required("trigger", T::Text), required("replacement", T::Text), optional("caseSensitive", T::Bool),
        optional("wordBoundary", T::Bool)},
       c::add_text_snippet},
      {"update_text_snippet", Async,
       {required("id", T::Text), optional("trigger", T::Text), optional("replacement", T::Text),
        optional("caseSensitive", T::Bool), optional("wordBoundary", T::Bool), optional("enabled", T::Bool)},
       c::update_text_snippet},
      {"remove_text_snippet", Async, id, c::remove_text_snippet},
      {"sync_setup", Async, login, c::sync_setup, CloudSync},
      {"sync_login", Async, login, c::sync_login, CloudSync},
      {"sync_silent_login", Async, none, c::sync_silent_login, CloudSync},
      {"sync_push_now", Async, none, c::sync_push_now, CloudSync},
      {"sync_pull_now", Async, none, c::sync_pull_now, CloudSync},
      {"sync_get_status", Async, none, c::sync_get_status, CloudSync},
      {"sync_disconnect_local", Async, none, c::sync_disconnect_local, CloudSync},
      {"sync_account_has_keys", Async, none, c::sync_account_has_keys, CloudSync},
      {"snippets_sync_setup", Async, none, c::snippets_sync_setup, CloudSync},
      {"snippets_sync_login", Async, login, c::snippets_sync_login, CloudSync},
      {"snippets_sync_silent_login", Async, none, c::snippets_sync_silent_login, CloudSync},
      {"snippets_sync_push_now", Async, none, c::snippets_sync_push_now, CloudSync},
      {"snippets_sync_pull_now", Async, none, c::snippets_sync_pull_now, CloudSync},
      {"snippets_sync_get_status", Async, none, c::snippets_sync_get_status, CloudSync},
      {"snippets_sync_disconnect_local", Async, none, c::snippets_sync_disconnect_local, CloudSync},
      {"snippets_account_has_keys", Async, none, c::snippets_account_has_keys, CloudSync},
      {"snippets_account_status", Async, none, c::snippets_account_status, CloudSync},
  };
}

}  // namespace

// Built on the first call; the language guards a static local against two threads building it at
// once. find_command hands out pointers into this vector and queued tasks keep them, so the table
// must not change or move its elements afterwards.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

// Describes the table as data: "commands" is an array in table order, and "types" maps the name of
// each argument type in use to its description. The row set_typing_wpm, for example, gives kind
// "sync" and one argument with key "wpm" and optional false. ordered_json keeps the order of
// insertion, so an unchanged table gives the same order on each call.
nlohmann::ordered_json command_table_json() {
  auto commands = nlohmann::ordered_json::array();
  auto types = nlohmann::ordered_json::object();
  for (const auto& command : command_table()) {
    auto args = nlohmann::ordered_json::array();
    for (const auto& arg : command.args) {
      const auto type = arg_type_name(arg.type);
      // The JSON library turns a brace list into an object when each element is a pair that starts
      // with a string, so this appends one object with three fields.
      args.push_back({{"key", arg.key}, {"type", type}, {"optional", arg.optional}});
      // A type used by several commands is written again under the same name and stays one entry
      // at its first position. U32 occurs in set_history_max_entries and set_typing_wpm but is
      // listed once.
      types[std::string(type)] = describe_arg_type(arg.type);
    }
    commands.push_back(
        {{"name", command.name}, {"kind", command.kind == CommandKind::Sync ? "sync" : "async"}, {"args", std::move(args)}});
  }
  // The field types of the object arguments (the text list's items among them).
  for (auto type : {ArgType::Text, ArgType::Bool, ArgType::TextList}) {
    // For a type the loop has already entered, this writes the same description again; it adds an
    // entry only when no command takes the type directly.
    types[std::string(arg_type_name(type))] = describe_arg_type(type);
  }
  return {{"commands", std::move(commands)}, {"types", std::move(types)}};
}

}  // namespace kestavion_app
