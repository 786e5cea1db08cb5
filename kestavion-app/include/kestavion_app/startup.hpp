#pragma once
// The process entry: every long-lived object of the program built in a fixed order on the main
// thread, then the window shell's loop run on it until "Beenden".
//
//   int main(int argc, char** argv) {
//     kestavion_app::run_program({argv, argv + argc}, kestavion_embedded_assets());   // never returns
//   }
//
// The single-instance check comes right after logging: a second start hands its arguments to the
// running instance and exits with 0 before it reads or writes anything. The process ends as soon
// as the loop returns, with the loop's exit code (1 for a fatal set-up error; SIGINT and SIGTERM
// ask the loop to end with 0; a lost X server asks it to end with 1). It ends with the log flushed,
// the key codes that typing borrowed from the X server given back, and without static destructors:
// the hotkey, forwarder, pipeline and task threads are never joined and may still use shared
// objects, and nothing needs saving, since every file write is an atomic replace or one whole
// appended line.
#include "kestavion_app/app_state.hpp"
#include "kestavion_dictionary/local.hpp"
#include "kestavion_hotkey/hotkey_config.hpp"
#include "kestavion_llm_mistral/voxtral.hpp"
#include "kestavion_shell/assets.hpp"
#include "kestavion_snippets/local.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kestavion_app {

// The dictionary store at start: in the data folder, else the bare name "dictionary.json" (the
// working folder). A file that does not load is set aside by the store, WARN "user dictionary
// konnte nicht geladen werden, leeres Dict" {error, path}, and the store starts empty there.
kestavion_dictionary::LocalJsonDictionary open_startup_dictionary();
// The same for "text_snippets.json" ("text_snippets konnte nicht geladen werden, leerer Store").
kestavion_snippets::LocalJsonSnippets open_startup_snippets();

// The speech-to-text client for the stored account key: none, silently, without a key or with a
// blank one; otherwise made from the key exactly as stored: INFO "voxtral provider ready (api key
// detected)", or WARN "voxtral init failed" {error} and none.
std::optional<kestavion_llm_mistral::VoxtralProvider> startup_stt_client(const std::optional<std::string>& key,
                                                                         const AppServices& services);

// "Kestavion - Push-to-talk: <binding>"
std::string tray_tooltip(const kestavion_hotkey::HotkeyConfig& dictation);

// Runs the program; ends the process with its exit code.
[[noreturn]] void run_program(std::vector<std::string> args, const kestavion_shell::EmbeddedAssetSet& assets);

// Gives back what the real desktop borrowed, flushes standard output and error and ends the process
// at once. Every way out of the process goes through here.
[[noreturn]] void end_process(int code);

}  // namespace kestavion_app
