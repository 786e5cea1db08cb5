#pragma once
// The WAV file sent to the speech-to-text service: 16 kHz, mono, signed 16-bit PCM.
//
// A recording's file can be built while it arrives: its samples are appended as they come, after
// room for the header, and the file of any run of them is cut out at the end without encoding
// anything again:
//   std::string data(kWavHeaderBytes, '\0');
//   append_wav_samples(data, piece);            // as often as pieces come
//   std::string wav = cut_wav(std::move(data), begin, end);   // == encode_wav(samples[begin, end))
#include <cstddef>
#include <span>
#include <string>

namespace kestavion_audio {

inline constexpr std::size_t kWavHeaderBytes = 44;

// A 44-byte RIFF header and the samples, little-endian. Each sample is clamped to -1..1,
// scaled by 32767 and truncated toward zero (NaN gives 0). Size fields that would not fit in
// 32 bits are cut (the data size) or saturated (the RIFF size).
std::string encode_wav(std::span<const float> samples);

// Appends the samples' 16-bit data, as encode_wav writes it.
void append_wav_samples(std::string& out, std::span<const float> samples);

// encode_wav of samples [begin, end) of those whose data `encoded` holds after kWavHeaderBytes
// bytes of room, made in the same buffer. Requires begin <= end <= the samples held.
std::string cut_wav(std::string encoded, std::size_t begin, std::size_t end);

}  // namespace kestavion_audio
