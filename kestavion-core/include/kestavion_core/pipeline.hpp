#pragma once
// The dictation pipeline: one thread that takes one hotkey event at a time and runs it to its end
// (for a release: the whole rest of the dictation) before it takes the next.
//
//   auto [tx, rx] = kestavion_base::make_channel<HotkeyEvent>();
//   std::thread t([&] { run_pipeline_loop(cells, state_tx, level_tx, reporter, snippets, std::move(rx)); });
//
// Every state change is published on the PipelineStateBroadcast; while the microphone records,
// the level ticker sends the input level on the AudioLevelBroadcast every 33 ms, and one 0.0 when
// it stops.
#include "kestavion_audio/capture.hpp"
#include "kestavion_base/broadcast.hpp"
#include "kestavion_base/channel.hpp"
#include "kestavion_base/json.hpp"
#include "kestavion_base/locked.hpp"
#include "kestavion_context/app_category.hpp"
#include "kestavion_core/config.hpp"
#include "kestavion_core/persona_runtime.hpp"
#include "kestavion_core/usage_reporter.hpp"
#include "kestavion_dictionary/local.hpp"
#include "kestavion_hotkey/hotkey_spec.hpp"
#include "kestavion_llm_mistral/voxtral.hpp"
#include "kestavion_persona/persona.hpp"
#include "kestavion_platform/win32.hpp"
#include "kestavion_providers/rewrite.hpp"
#include "kestavion_snippets/local.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_core {

using kestavion_hotkey::HotkeyEvent;

enum class PipelineState : std::uint8_t { Idle = 0, Recording = 1, Transcribing = 2, Rewriting = 3, Injecting = 4, Error = 5 };

// "idle", "recording", "transcribing", "rewriting", "injecting", "error"
std::string_view pipeline_state_name(PipelineState state);

// The payload of every state change; its JSON form keeps this key order.
struct PipelineStateEvent {
  std::string state;
  std::string persona_name;
  std::string persona_id;
  bool rewrite_enabled = false;
  std::string rewrite_provider;
  std::string rewrite_model;
  double audio_duration_s = 0.0;
  std::string error_message;
  std::optional<std::string> detected_category;
  std::optional<std::string> detected_exe;

  kestavion_base::json::ordered_json to_json() const;
  bool operator==(const PipelineStateEvent&) const = default;
};

using PipelineStateBroadcast = kestavion_base::Broadcast<PipelineStateEvent>;
using AudioLevelBroadcast = kestavion_base::Broadcast<float>;
inline constexpr std::size_t kPipelineStateCapacity = 16;
inline constexpr std::size_t kAudioLevelCapacity = 128;

// The shared cells the pipeline works with; commands, start-up and sync hold copies of the same.
struct PipelineCells {
  kestavion_base::Locked<std::optional<kestavion_llm_mistral::VoxtralProvider>> stt_provider;
  kestavion_base::Locked<kestavion_dictionary::LocalJsonDictionary> dictionary;
  kestavion_base::Locked<ActivePersona> active_persona;
  kestavion_base::Locked<kestavion_providers::ActiveRewriter> active_rewriter;
  kestavion_base::Locked<std::vector<kestavion_persona::Persona>> personas;
};

// A sample count's duration in seconds: 0 when the rate or the channel count is 0.
double audio_duration_s(const kestavion_audio::AudioBuffer& audio);

// Seconds rounded to whole numbers, halves away from zero; negative or not-a-number gives 0.
std::uint64_t round_seconds(double seconds);

class Pipeline {
 public:
  Pipeline(PipelineCells cells, PipelineStateBroadcast state_tx, AudioLevelBroadcast level_tx);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  void set_usage_reporter(std::shared_ptr<UsageReporter> reporter) { usage_reporter_ = std::move(reporter); }
  void set_snippets(kestavion_base::Locked<kestavion_snippets::LocalJsonSnippets> snippets) { snippets_ = std::move(snippets); }

  // Runs the handling of one event to its end.
  void handle_event(HotkeyEvent event);

  PipelineState state() const { return state_.get(); }
  void set_state(PipelineState state, std::string_view error_message, double audio_duration_s);
  // Stops a running level ticker (no level of it is sent afterwards), then sends one 0.0.
  void stop_level_ticker();

  // The text of the last dictation that reached the injection step ("" before the first).
  std::string last_transcript() const { return last_transcript_.get(); }

 private:
  struct Accepted;  // an accepted transcript with what the second half of a dictation needs
  class LevelTicker;

  void start_dictation();
  void stop_dictation();
  std::optional<Accepted> finish_recording();
  void process_transcript(Accepted accepted);
  void paste_last();
  // After a dictation: gives the memory its buffers used back to the system.
  static void hand_back_memory();
  void start_level_ticker(std::shared_ptr<kestavion_audio::CaptureLevel> level);
  void swap_persona_for_style(const std::string& style_id, std::string_view category, std::string_view exe);

  kestavion_base::Locked<PipelineState> state_{PipelineState::Idle};
  PipelineCells cells_;
  kestavion_base::Locked<std::optional<kestavion_context::DetectedContext>> detected_context_;
  std::optional<kestavion_audio::CaptureSession> capture_session_;
  std::optional<kestavion_platform::win32::HWND> target_window_;
  kestavion_base::http::WarmConnection stt_connection_;  // from the press to the release
  std::optional<config::AppConfig> press_settings_;  // from the press to the release
  PipelineStateBroadcast state_tx_;
  AudioLevelBroadcast level_tx_;
  std::unique_ptr<LevelTicker> level_ticker_;
  kestavion_base::Locked<std::string> last_transcript_;
  std::shared_ptr<UsageReporter> usage_reporter_;
  std::optional<kestavion_base::Locked<kestavion_snippets::LocalJsonSnippets>> snippets_;
};

// The body of the pipeline thread: builds the pipeline, then handles events in order until every
// sender of the event channel is gone (WARN "Hotkey-Kanal geschlossen").
void run_pipeline_loop(PipelineCells cells, PipelineStateBroadcast state_tx, AudioLevelBroadcast level_tx,
                       std::shared_ptr<UsageReporter> usage_reporter,
                       kestavion_base::Locked<kestavion_snippets::LocalJsonSnippets> snippets,
                       kestavion_base::Receiver<HotkeyEvent> events);

}  // namespace kestavion_core
