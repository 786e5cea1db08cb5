#pragma once
// The shared objects the commands work on, in the order they are registered with the window shell.
// Every member is a shared handle: copies of an AppState point at the same objects, and the
// pipeline holds copies of the same cells (pipeline_cells()).
//
//   auto state = std::make_shared<AppState>(AppState{
//       .personas = ..., .personas_dir = ..., ..., .unlocked_private_key = std::make_shared<UnlockedPrivateKey>()});
//   Dispatcher dispatcher(state);
#include "kestavion_app/auto_push.hpp"
#include "kestavion_app/hotkey_runtime.hpp"
#include "kestavion_app/unlock_state.hpp"
#include "kestavion_base/locked.hpp"
#include "kestavion_base/stt_error.hpp"
#include "kestavion_core/persona_runtime.hpp"
#include "kestavion_core/pipeline.hpp"
#include "kestavion_core/usage_reporter.hpp"
#include "kestavion_dictionary/local.hpp"
#include "kestavion_hotkey/paste_last.hpp"
#include "kestavion_hotkey/toggle.hpp"
#include "kestavion_llm_mistral/voxtral.hpp"
#include "kestavion_persona/persona.hpp"
#include "kestavion_snippets/local.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestavion_app {

// What the commands need of the outside world besides the shared objects; the defaults are the
// program's own.
struct AppServices {
  // Shows a folder in the desktop's file manager; the window shell's opener in the program. Unset:
  // opening fails.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_folder;
  // Builds the speech-to-text client for an account key.
  std::function<std::expected<kestavion_llm_mistral::VoxtralProvider, kestavion_base::SttError>(std::string)>
      make_stt_client = [](std::string key) { return kestavion_llm_mistral::VoxtralProvider::with_default_base(std::move(key)); };
  // Milliseconds since 1970-01-01 UTC.
  std::function<std::uint64_t()> now_ms = [] { return kestavion_dictionary::now_ms(); };
};

struct AppState {
  kestavion_base::Locked<std::vector<kestavion_persona::Persona>> personas;
  std::filesystem::path personas_dir;
  kestavion_base::Locked<kestavion_core::ActivePersona> active_persona;
  kestavion_base::Locked<kestavion_providers::ActiveRewriter> active_rewriter;
  std::shared_ptr<HotkeyRuntime> hotkey_runtime;
  std::shared_ptr<kestavion_hotkey::ToggleHotkeyController> toggle_hotkey;
  std::shared_ptr<kestavion_hotkey::PasteLastHotkeyController> paste_last_hotkey;
  std::shared_ptr<HotkeyStatus> hotkey_status;
  kestavion_base::Locked<std::optional<kestavion_llm_mistral::VoxtralProvider>> stt_provider;
  kestavion_base::Locked<kestavion_dictionary::LocalJsonDictionary> dictionary;
  kestavion_base::Locked<kestavion_snippets::LocalJsonSnippets> snippets;
  std::shared_ptr<kestavion_core::UsageReporter> usage_reporter;
  // The cloud dictionary slot goes here (empty at start; filled by the first sync command).
  AutoPusherHandle auto_pusher;
  // The cloud snippets slot goes here.
  SnippetsAutoPusherHandle snippets_auto_pusher;
  std::shared_ptr<UnlockedPrivateKey> unlocked_private_key;

  AppServices services;

  // The cells the pipeline thread shares with the commands.
  kestavion_core::PipelineCells pipeline_cells() const {
    return {stt_provider, dictionary, active_persona, active_rewriter, personas};
  }
};

}  // namespace kestavion_app
