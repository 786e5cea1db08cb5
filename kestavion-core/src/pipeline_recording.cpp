// The first half of a dictation: the press (target window, style switch, capture start) and the
// release (capture stop, speech preparation, transcription).
#include "kestavion_audio/silence_trim.hpp"
#include "kestavion_audio/wav.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"
#include "kestavion_context/win.hpp"
#include "kestavion_core/config.hpp"
#include "kestavion_core/guards.hpp"
#include "kestavion_core/pipeline.hpp"
#include "pipeline_internal.hpp"
#include "kestavion_llm_mistral/context_bias.hpp"

namespace kestavion_core {
namespace {

namespace klog = kestavion_base::log;
namespace win32 = kestavion_platform::win32;
using kestavion_context::AppCategory;
constexpr std::string_view kTarget = "kestavion_core::pipeline";
// The limit is applied to what remains after both trims, not to the raw recording. The comparison
// is strict, so exactly 0.4 s is still transcribed.
constexpr double kMinSpeechSeconds = 0.4;
constexpr std::string_view kNoProviderText =
    "Verbindung zum Kestavion-Server steht noch nicht. Kurz warten und erneut diktieren.";

// Returns a reference into `styles`, so the config must outlive the result. A category without a
// style of its own ends at default_. The switch has no default label, which lets the compiler warn
// when a new category is not handled.
const std::string& style_for(const config::AppStylesConfig& styles, AppCategory category) {
  switch (category) {
    case AppCategory::Email: return styles.email;
    case AppCategory::SocialMedia: return styles.social_media;
    case AppCategory::Code: return styles.code;
    case AppCategory::Editor: return styles.editor;
    case AppCategory::Browser: return styles.browser;
    case AppCategory::Unknown: break;
  }
  return styles.default_;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The user-facing text of a failed transcription.
std::string transcription_error_message(const std::string& display) {
  // POST is looked up in the original casing, so a lower-case "post" inside a word does not count
  // as a network error. The other words match in any case: "Connection reset" gives the retry
  // text, while "bad key" is appended to the general failure text.
  const std::string lower = kestavion_base::utf::ascii_lower(display);
  if (contains(display, "POST") || contains(lower, "network") || contains(lower, "timeout") ||
      contains(lower, "connection")) {
    return "Netzwerk-Aussetzer. Versuche es gleich nochmal.";
  }
  return "Transkription fehlgeschlagen: " + display;
}

}  // namespace

// Makes the style the active one for this and later dictations. When it is already active or its
// id is not loaded, the current persona and rewriter stay as they are.
void Pipeline::swap_persona_for_style(const std::string& style_id, std::string_view category, std::string_view exe) {
  const bool same = cells_.active_persona.read([&](const ActivePersona& p) { return p.id == style_id; });
  if (same) {
    klog::info(kTarget, "auto-detect: style already active, no swap", {{"id", style_id}, {"category", category}, {"exe", exe}});
    return;
  }
  // The match is cloned inside the read, so activation below works on its own copy and not on the
  // shared list. The first persona with the id wins.
  auto found = cells_.personas.read([&](const std::vector<kestavion_persona::Persona>& list) {
    std::optional<kestavion_persona::Persona> copy;
    for (const auto& p : list) {
      if (p.persona.id == style_id) {
        copy = p.clone();
        break;
      }
    }
    return copy;
  });
  if (!found) {
    klog::warn(kTarget, "auto-detect: style id not in loaded personas list - keeping current style", {{"id", style_id}});
    return;
  }
  // Persona and rewriter come from the same activation and belong together; replacing just one
  // cell would pair a style with another style's rewriter.
  auto [persona, rewriter] = persona_runtime::activate(*found);
  cells_.active_persona.set(std::move(persona));
  cells_.active_rewriter.set(std::move(rewriter));
  klog::info(kTarget, "auto-detect: swapped active style", {{"id", style_id}, {"category", category}, {"exe", exe}});
}

// Leaves its results in members for the release: the warm connection, the target window, the
// settings of the press and the running capture session. The style is settled before capture
// starts, so finish_recording reads the language and bias terms of the new persona.
void Pipeline::start_dictation() {
  // The speech-to-text connection is made ready in the background and kept so while the user speaks.
  stt_connection_ = cells_.stt_provider.read([](const std::optional<kestavion_llm_mistral::VoxtralProvider>& p) {
    // Without a provider an empty connection is stored, so the release can call stop() without
    // asking which case it was.
    return p ? p->keep_warm() : kestavion_base::http::WarmConnection{};
  });
  // Taken at the press because the focus can move while the user speaks.
  const win32::HWND foreground = win32::GetForegroundWindow();
  target_window_ = foreground ? std::optional(foreground) : std::nullopt;

  // The settings are read anew at each press and stored, so one dictation keeps the same ones to
  // its end. `cfg`, `style_id` and `preferred` all point into press_settings_, which must not be
  // reset while they are in use.
  const config::AppConfig& cfg = press_settings_.emplace(config::load_config());
  // With translation on, the active style and detected_context_ are left alone. With auto_detect
  // off the swap still runs, using the category of a default-constructed context.
  if (!cfg.translate.enabled) {
    kestavion_context::DetectedContext ctx;
    if (cfg.app_styles.auto_detect) ctx = kestavion_context::detect_foreground_app();
    detected_context_.set(ctx);
    const std::string& style_id = style_for(cfg.app_styles, ctx.category);
    swap_persona_for_style(style_id, kestavion_context::app_category_name(ctx.category), ctx.exe.value_or(""));
  }

  std::optional<std::string_view> preferred;
  // A blank microphone name counts as no choice.
  if (cfg.audio.selected_mic && !kestavion_base::utf::is_blank(*cfg.audio.selected_mic)) preferred = *cfg.audio.selected_mic;

  auto session = kestavion_audio::start_capture(preferred, {.filter_speech = true});
  if (!session) {
    // There will be no audio to send, so the connection need not be kept ready.
    stt_connection_.stop();
    klog::error(kTarget, "failed to start capture", {{"error", session.error().display()}});
    set_state(PipelineState::Error, "Aufnahme fehlgeschlagen: " + session.error().display(), 0.0);
    return;
  }
  // Fetched before the session is moved into the member, since the local object must not be used
  // after that.
  auto level = session->level();
  capture_session_.reset();  // a session still stored is dropped (its stream stops) first
  capture_session_.emplace(std::move(*session));
  set_state(PipelineState::Recording, "", 0.0);
  stop_level_ticker();
  start_level_ticker(std::move(level));
  klog::info(kTarget, "recording started");
}

void Pipeline::stop_dictation() {
  if (auto accepted = finish_recording()) process_transcript(std::move(*accepted));
}

// Each early return has already set the final state: Idle when there is nothing to insert, Error
// when a step failed. On success the state stays Transcribing, and the caller carries on from
// there.
std::optional<Pipeline::Accepted> Pipeline::finish_recording() {
  stt_connection_.stop();  // what it keeps is the transcription's
  // Both members are emptied as they are taken, so a second release finds no session and ends in
  // Idle.
  std::optional<config::AppConfig> settings = std::exchange(press_settings_, std::nullopt);
  std::optional<kestavion_audio::CaptureSession> session = std::exchange(capture_session_, std::nullopt);
  if (!session) {
    klog::warn(kTarget, "release but no capture session");
    stop_level_ticker();
    set_state(PipelineState::Idle, "", 0.0);
    return std::nullopt;
  }
  stop_level_ticker();
  set_state(PipelineState::Transcribing, "", 0.0);

  // The audio was resampled and scored while it arrived; only its tail is left here.
  auto prepared = kestavion_audio::finish_capture(std::move(*session));
  if (!prepared) {
    klog::error(kTarget, "capture finish failed", {{"error", prepared.error().display()}});
    set_state(PipelineState::Error, "Aufnahme-Abschluss fehlgeschlagen: " + prepared.error().display(), 0.0);
    return std::nullopt;
  }
  Accepted a;
  // Measured now because `captured` may be moved away below.
  a.raw_s = audio_duration_s(prepared->captured);
  klog::info(kTarget, "captured audio", {{"duration_s", a.raw_s}});

  kestavion_audio::AudioBuffer speech;
  // This choice also governs the later steps: voiced_levels and voiced_wav describe the voiced
  // audio alone, so the raw fallback has to be trimmed and encoded from its samples.
  const bool voiced_ok = prepared->voiced.has_value();
  if (auto& voiced = prepared->voiced; !voiced) {
    klog::warn(kTarget, "VAD failed, using raw audio", {{"error", voiced.error().display()}});
    speech = std::move(prepared->captured);
  } else {
    klog::info(kTarget, "VAD trimmed audio", {{"raw_s", a.raw_s}, {"voice_s", audio_duration_s(*voiced)}});
    speech = std::move(*voiced);
  }
  a.after_vad_s = audio_duration_s(speech);

  // What the amplitude trim keeps: samples [kept.begin, kept.end) of the speech (a refusal keeps
  // them all). The frame levels of the voiced audio were worked out while recording, so nothing is
  // copied.
  std::expected<kestavion_audio::TrimCut, kestavion_base::SttError> kept;
  // trim_cut yields only a range and leaves `speech` at full length. trim_silence returns a
  // shorter buffer instead, so the range then spans that whole buffer.
  if (voiced_ok) {
    kept = kestavion_audio::trim_cut(speech, prepared->voiced_levels);
  } else if (auto trimmed = kestavion_audio::trim_silence(speech)) {
    speech = std::move(*trimmed);
    kept = kestavion_audio::TrimCut{0, speech.samples.size()};
  } else {
    kept = std::unexpected(trimmed.error());
  }
  const auto seconds = [](std::size_t samples) { return static_cast<double>(samples) / kestavion_audio::kSpeechSampleRate; };
  if (!kept) {
    klog::warn(kTarget, "amplitude trim failed - using VAD audio", {{"error", kept.error().display()}});
    // A refused trim does not end the dictation; the full range is used.
    kept = kestavion_audio::TrimCut{0, speech.samples.size()};
  } else {
    klog::info(kTarget, "amplitude trim stage 2",
               {{"after_vad_s", a.after_vad_s}, {"after_amp_trim_s", seconds(kept->end - kept->begin)}});
  }
  a.trimmed_s = seconds(kept->end - kept->begin);
  // Checked before any WAV is built or sent. A range from 0.2 s to 0.5 s keeps 0.3 s and stops
  // here; one from 0.2 s to 0.7 s keeps 0.5 s and goes on.
  if (a.trimmed_s < kMinSpeechSeconds) {
    klog::info(kTarget, "too little speech - skipping transcription", {{"duration_s", a.trimmed_s}});
    set_state(PipelineState::Idle, "", 0.0);
    return std::nullopt;
  }
  // The WAV file of the kept samples: cut out of the data encoded while recording.
  std::string wav = voiced_ok ? kestavion_audio::cut_wav(std::move(prepared->voiced_wav), kept->begin, kept->end)
                              : kestavion_audio::encode_wav(speech.samples);
  set_state(PipelineState::Transcribing, "", a.trimmed_s);

  // Transcription.
  auto [language, persona_terms] = cells_.active_persona.read(
      [](const ActivePersona& p) { return std::pair(p.language, p.context_bias); });
  a.dictionary_entries = cells_.dictionary.read(
      [](const kestavion_dictionary::LocalJsonDictionary& d) { return d.pipeline_entries(); });
  const std::vector<std::string> bias = kestavion_llm_mistral::build_context_bias(persona_terms, a.dictionary_entries);
  a.context_bias_count = bias.size();
  klog::info(kTarget, "context_bias prepared",
             {{"bias_count", bias.size()}, {"dict_entries", a.dictionary_entries.size()}});

  // The clone lets the slow network call run after the read of the cell has ended.
  auto provider = cells_.stt_provider.read([](const std::optional<kestavion_llm_mistral::VoxtralProvider>& p) {
    std::optional<kestavion_llm_mistral::VoxtralProvider> copy;
    if (p) {
      klog::info(kTarget, "transcribing via mistral voxtral (cloud)");
      copy = p->clone();
    }
    return copy;
  });
  if (!provider) {
    // Loaded again instead of using the press settings, so a key saved since the press is found.
    const config::AppConfig cfg = config::load_config();
    const auto& key = cfg.cloud.kestavion_api_key;
    if (key && !kestavion_base::utf::is_blank(*key)) {
      if (auto created = kestavion_llm_mistral::VoxtralProvider::with_default_base(*key)) {
        klog::info(kTarget, "voxtral lazy-initialized during transcription (state cell was empty)");
        // The cell gets a clone, so the next press can already warm a connection; this dictation
        // uses the created provider itself.
        cells_.stt_provider.set(created->clone());
        provider = std::move(*created);
      } else {
        klog::warn(kTarget, "voxtral lazy-init failed", {{"error", created.error().display()}});
      }
    }
  }
  // Reached with no usable key as well as after a failed creation.
  if (!provider) {
    klog::error(kTarget, kNoProviderText);
    set_state(PipelineState::Error, kNoProviderText, a.trimmed_s);
    return std::nullopt;
  }

  auto transcript = provider->transcribe_wav(std::move(wav), language, bias, &a.spent_wav);
  if (!transcript) {
    const std::string display = transcript.error().display();
    klog::error(kTarget, "transcription failed", {{"error", display}});
    set_state(PipelineState::Error, transcription_error_message(display), a.trimmed_s);
    return std::nullopt;
  }
  // What the user said goes to the log only at DEBUG; INFO and up carry its length.
  klog::info(kTarget, "transcription done", {{"text_len", transcript->text.size()}, {"ms", transcript->duration_ms}});
  klog::debug(kTarget, "transcription text", {{"text", transcript->text}});
  if (transcript->text.empty()) {
    klog::warn(kTarget, "empty transcription - skipping inject");
    set_state(PipelineState::Idle, "", 0.0);
    return std::nullopt;
  }
  // Must come before the text is moved out below.
  if (is_hallucination(transcript->text)) {
    klog::warn(kTarget, "detected whisper hallucination - skipping inject", {{"text_len", transcript->text.size()}});
    klog::debug(kTarget, "hallucination text", {{"text", transcript->text}});
    set_state(PipelineState::Idle, "", 0.0);
    return std::nullopt;
  }
  a.text = std::move(transcript->text);
  a.stt_ms = transcript->duration_ms;
  a.settings = std::move(settings);
  // Moved last, because the trim and the WAV cut read from it. By now some of its buffers have
  // been moved out; the rest travel with the result and are not freed in this function.
  a.spent_recording = std::move(*prepared);
  a.spent_speech = std::move(speech);
  return a;
}

}  // namespace kestavion_core
