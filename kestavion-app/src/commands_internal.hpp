#pragma once
// The handlers of the command table, one per command, grouped by the file that holds them. Each
// receives its arguments already read and answers a JSON value or one error text.
#include "kestavion_app/app_state.hpp"
#include "kestavion_app/command_args.hpp"
#include "kestavion_app/command_call.hpp"

#include <string_view>

namespace kestavion_app::commands {

inline constexpr std::string_view kTarget = "kestavion_app::commands";

#define KV_COMMAND(name) CommandResult name(const AppState& state, const CommandArgs& args)

// hotkey_commands.cpp
KV_COMMAND(app_info);
KV_COMMAND(get_hotkey);
KV_COMMAND(set_hotkey);
KV_COMMAND(get_hotkeys);
KV_COMMAND(set_hotkey_binding);

// settings_commands.cpp
KV_COMMAND(get_history_config);
KV_COMMAND(set_history_enabled);
KV_COMMAND(set_history_max_entries);
KV_COMMAND(get_app_styles);
KV_COMMAND(set_app_styles);
KV_COMMAND(set_auto_detect);
KV_COMMAND(get_onboarding_complete);
KV_COMMAND(set_onboarding_complete);
KV_COMMAND(get_translate_config);
KV_COMMAND(set_translate_config);
KV_COMMAND(list_translate_languages);
KV_COMMAND(get_usage_cloud_sync);
KV_COMMAND(set_usage_cloud_sync);
KV_COMMAND(set_typing_wpm);
KV_COMMAND(get_selected_mic);
KV_COMMAND(set_selected_mic);
KV_COMMAND(list_microphones);

// history_commands.cpp
KV_COMMAND(list_history);
KV_COMMAND(clear_history);
KV_COMMAND(open_history_folder);
KV_COMMAND(get_usage_stats);

// service_commands.cpp
KV_COMMAND(voxtral_status);
KV_COMMAND(refresh_voxtral);
KV_COMMAND(get_kestavion_api_key);
KV_COMMAND(set_kestavion_api_key);
KV_COMMAND(cancel_pipeline);
KV_COMMAND(account_is_unlocked);

// store_commands.cpp
KV_COMMAND(list_dictionary);
KV_COMMAND(add_dictionary_entry);
KV_COMMAND(update_dictionary_entry);
KV_COMMAND(remove_dictionary_entry);
KV_COMMAND(list_text_snippets);
KV_COMMAND(add_text_snippet);
KV_COMMAND(update_text_snippet);
KV_COMMAND(remove_text_snippet);

// persona_commands.cpp
KV_COMMAND(list_personas);
KV_COMMAND(get_active_persona);
KV_COMMAND(set_active_persona);

// sync_commands.cpp
KV_COMMAND(sync_setup);
KV_COMMAND(sync_login);
KV_COMMAND(sync_silent_login);
KV_COMMAND(sync_push_now);
KV_COMMAND(sync_pull_now);
KV_COMMAND(sync_get_status);
KV_COMMAND(sync_disconnect_local);
KV_COMMAND(sync_account_has_keys);

// sync_commands_snippets.cpp
KV_COMMAND(snippets_sync_setup);
KV_COMMAND(snippets_sync_login);
KV_COMMAND(snippets_sync_silent_login);
KV_COMMAND(snippets_sync_push_now);
KV_COMMAND(snippets_sync_pull_now);
KV_COMMAND(snippets_sync_get_status);
KV_COMMAND(snippets_sync_disconnect_local);
KV_COMMAND(snippets_account_has_keys);
KV_COMMAND(snippets_account_status);

#undef KV_COMMAND

// Empties both sync slots and forgets the unlocked account key, waiting for sync work that still
// runs with the old key (sync_commands.cpp). Called when the account key is removed or replaced.
void end_sync_sessions(const AppState& state);

}  // namespace kestavion_app::commands
