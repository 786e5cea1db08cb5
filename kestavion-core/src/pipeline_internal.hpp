#pragma once
// What the first half of a dictation hands to the second.
#include "kestavion_audio/speech_prep.hpp"
#include "kestavion_core/pipeline.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestavion_core {

struct Pipeline::Accepted {
  std::string text;  // the transcript, trimmed by the client
  std::vector<kestavion_dictionary::DictionaryEntry> dictionary_entries;
  std::size_t context_bias_count = 0;
  double raw_s = 0.0;
  double after_vad_s = 0.0;
  double trimmed_s = 0.0;
  std::uint64_t stt_ms = 0;
  // The settings read at the press: the translation follows them, as the style does, and they are
  // not read again between the answer and the text.
  std::optional<config::AppConfig> settings;
  // The recording, the speech and the WAV file that was sent, freed with this once the text is in:
  // large buffers have pages of their own, and handing them back (about a millisecond per 3 MB)
  // would otherwise fall between the answer and the text.
  std::optional<kestavion_audio::PreparedSpeech> spent_recording;
  kestavion_audio::AudioBuffer spent_speech;
  std::string spent_wav;
};

}  // namespace kestavion_core
