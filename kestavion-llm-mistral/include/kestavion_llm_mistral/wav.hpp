#pragma once
// The WAV file sent to the speech-to-text service: 16 kHz, mono, signed 16-bit PCM.
#include <span>
#include <string>

namespace kestavion_llm_mistral {

// A 44-byte RIFF header and the samples, little-endian. Each sample is clamped to -1..1,
// scaled by 32767 and truncated toward zero (NaN gives 0). Size fields that would not fit in
// 32 bits are cut (the data size) or saturated (the RIFF size).
std::string encode_wav(std::span<const float> samples);

}  // namespace kestavion_llm_mistral
