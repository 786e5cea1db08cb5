/*
 * Turns float samples into a mono 16-bit PCM WAV at 16 kHz, held in a string. Room for the header
 * is left at the front, samples go in behind it, and the header is written last, once the range to
 * keep is known, so a cut needs no second conversion.
 */
#include "kestavion_audio/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kestavion_audio {
namespace {

char* put_u32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) *at++ = static_cast<char>((v >> (8 * i)) & 0xFF);
  return at;
}

char* put_u16(char* at, uint16_t v) {
  *at++ = static_cast<char>(v & 0xFF);
  *at++ = static_cast<char>(v >> 8);
  return at;
}

char* put_tag(char* at, const char (&tag)[5]) {
  std::memcpy(at, tag, 4);
  return at + 4;
}

void write_header(char* at, std::size_t samples) {
  const auto data_bytes = static_cast<uint32_t>(static_cast<uint64_t>(samples) * 2);
  // The 36 counts what follows the size field besides the samples: 4 for WAVE, 24 for the format
  // chunk, 8 for the data chunk's tag and size.
  const uint64_t riff = static_cast<uint64_t>(data_bytes) + 36;
  at = put_tag(at, "RIFF");
  at = put_u32(at, riff > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                               : static_cast<uint32_t>(riff));
  at = put_tag(at, "WAVE");
  at = put_tag(at, "fmt ");
  at = put_u32(at, 16);     // format chunk size
  at = put_u16(at, 1);      // PCM
  at = put_u16(at, 1);      // channels
  at = put_u32(at, 16000);  // sample rate
  at = put_u32(at, 32000);  // bytes per second
  at = put_u16(at, 2);      // block alignment
  at = put_u16(at, 16);     // bits per sample
  at = put_tag(at, "data");
  put_u32(at, data_bytes);
}

}  // namespace

void append_wav_samples(std::string& out, std::span<const float> samples) {
  // The samples into room made at once, in a loop the compiler vectorises.
  const size_t at = out.size();
  out.resize(at + samples.size() * 2);
  auto* data = reinterpret_cast<unsigned char*>(out.data() + at);
  for (size_t i = 0; i < samples.size(); ++i) {
    const float s = samples[i];
    // NaN would pass through clamp, and its conversion to an integer is undefined. An input of 0.5
    // gives 16383.5, cut to 16383, stored as FF 3F.
    const float clamped = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
    const auto v = static_cast<uint16_t>(static_cast<int16_t>(clamped * 32767.0f));
    data[2 * i] = static_cast<unsigned char>(v & 0xFF);
    data[2 * i + 1] = static_cast<unsigned char>(v >> 8);
  }
}

// Needs begin <= end <= the sample count. With 100 and 300, the header lands at byte 200, the
// resize keeps 600 sample bytes and the erase drops 200, leaving 200 samples.
std::string cut_wav(std::string encoded, std::size_t begin, std::size_t end) {
  // The header goes just before sample `begin`, over the room or samples left out.
  write_header(encoded.data() + 2 * begin, end - begin);
  encoded.resize(kWavHeaderBytes + 2 * end);
  encoded.erase(0, 2 * begin);
  return encoded;
}

std::string encode_wav(std::span<const float> samples) {
  std::string out;
  out.reserve(kWavHeaderBytes + samples.size() * 2);
  out.resize(kWavHeaderBytes);
  append_wav_samples(out, samples);
  return cut_wav(std::move(out), 0, samples.size());
}

}  // namespace kestavion_audio
