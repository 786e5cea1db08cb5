#pragma once
// A piece of recorded audio: 32-bit float samples, interleaved when there is more than one channel.
#include <cstdint>
#include <vector>

namespace kestavion_audio {

struct AudioBuffer {
  std::vector<float> samples;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;

  // Length in seconds (0 for a rate or channel count of 0).
  double duration_s() const {
    if (sample_rate == 0 || channels == 0) return 0.0;
    return static_cast<double>(samples.size() / channels) / sample_rate;
  }

  bool operator==(const AudioBuffer&) const = default;
};

inline constexpr uint32_t kSpeechSampleRate = 16000;

}  // namespace kestavion_audio
