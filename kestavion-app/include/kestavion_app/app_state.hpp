#pragma once
// The shared objects the commands work on, in the order they are registered with the window shell.
// Every member is a shared handle: copies of an AppState point at the same objects, and the
// pipeline holds copies of the same cells (pipeline_cells()).
//
//   auto state = std::make_shared<AppState>(AppState{
//       .personas = ..., .personas_dir = ..., ..., .dictionary_sync = {}, ...,
//       .unlocked_private_key = std::make_shared<UnlockedPrivateKey>()});
//   Dispatcher dispatcher(state);
#include "kestavion_app/auto_push.hpp"
#include "kestavion_app/hotkey_runtime.hpp"
#include "kestavion_app/unlock_state.hpp"
#include "kestavion_base/json.hpp"
#include "kestavion_base/locked.hpp"
#include "kestavion_base/stt_error.hpp"
#include "kestavion_core/persona_runtime.hpp"
#include "kestavion_core/pipeline.hpp"
#include "kestavion_core/usage_reporter.hpp"
#include "kestavion_dictionary/cloud_sync.hpp"
#include "kestavion_dictionary/local.hpp"
#include "kestavion_hotkey/paste_last.hpp"
#include "kestavion_hotkey/toggle.hpp"
#include "kestavion_llm_mistral/voxtral.hpp"
#include "kestavion_persona/persona.hpp"
#include "kestavion_platform/data_dir.hpp"
#include "kestavion_snippets/cloud_sync.hpp"
#include "kestavion_snippets/local.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_app {

// A sync slot: the cloud side of a store behind its reader-writer lock, empty until the first
// sync command that needs it builds it for the stored account key (see sync_runtime.hpp for the
// threads that wait on it).
using DictionarySyncSlot = kestavion_base::Locked<std::optional<kestavion_dictionary::cloud_sync::CloudSyncedDictionary>>;
using SnippetsSyncSlot = kestavion_base::Locked<std::optional<kestavion_snippets::cloud_sync::CloudSyncedSnippets>>;

// Sends a named event with its JSON payload to every page; an error text when it cannot.
using EmitFn = std::function<std::expected<void, std::string>(std::string_view event,
                                                              const kestavion_base::json::ordered_json& payload)>;

// Forwards events to a target that is connected later: the state and the automatic sync tasks
// exist before the window shell runs. Events before the connection fail with a text.
//
//   auto relay = std::make_shared<EventRelay>();
//   services.emit = EventRelay::emitter(relay);   // before the state is shared
//   relay->connect(shell_emit);                   // once the shell can deliver events
class EventRelay {
 public:
  void connect(EmitFn target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
  }
  std::expected<void, std::string> emit(std::string_view event, const kestavion_base::json::ordered_json& payload) const {
    EmitFn target;
    {
      std::lock_guard lock(mutex_);
      target = target_;
    }
    if (!target) return std::unexpected(std::string("no window shell to deliver events to yet"));
    return target(event, payload);
  }
  // An EmitFn that delivers through the relay (and keeps it alive).
  static EmitFn emitter(std::shared_ptr<const EventRelay> relay) {
    return [relay = std::move(relay)](std::string_view event, const kestavion_base::json::ordered_json& payload) {
      return relay->emit(event, payload);
    };
  }

 private:
  mutable std::mutex mutex_;
  EmitFn target_;
};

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
  // Sends an event to every page: the window shell's emit in the program (through an EventRelay
  // when the shell comes up after the state is shared). Unset: every emit fails with a text. Set
  // it before the state is shared; the sync commands and tasks call it from their threads.
  EmitFn emit;
  // A data file's path by the data-folder rule; none without a data folder. The sync side builds
  // the paths of its own store copies with it.
  std::function<std::optional<std::filesystem::path>(const char* name)> data_file = kestavion_platform::data_file;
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
  DictionarySyncSlot dictionary_sync;  // empty at start
  AutoPusherHandle auto_pusher;
  SnippetsSyncSlot snippets_sync;  // empty at start
  SnippetsAutoPusherHandle snippets_auto_pusher;
  std::shared_ptr<UnlockedPrivateKey> unlocked_private_key;

  AppServices services;

  // The cells the pipeline thread shares with the commands.
  kestavion_core::PipelineCells pipeline_cells() const {
    return {stt_provider, dictionary, active_persona, active_rewriter, personas};
  }
};

}  // namespace kestavion_app
