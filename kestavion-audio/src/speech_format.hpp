#pragma once
// The input check shared by the voice-activity filter and the amplitude trim.
#include "kestavion_audio/audio_buffer.hpp"
#include "kestavion_base/stt_error.hpp"

#include <fmt/format.h>

#include <optional>

namespace kestavion_audio {

inline std::optional<kestavion_base::SttError> check_speech_format(const AudioBuffer& b) {
  if (b.sample_rate == kSpeechSampleRate && b.channels == 1) return std::nullopt;
  return kestavion_base::SttError::invalid_audio(
      fmt::format("expected 16 kHz mono, got {} Hz {} ch", b.sample_rate, b.channels));
}

}  // namespace kestavion_audio
