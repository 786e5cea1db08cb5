/*
 * Turns float samples into a complete 16 kHz mono 16-bit PCM WAV held in one string. put_u32 and
 * put_u16 append the 44 header bytes low byte first, as RIFF needs on any host; the samples then
 * follow in the same order. The rate is a constant, so the caller must pass samples already at 16
 * kHz.
 */
#include "kestavion_llm_mistral/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace kestavion_llm_mistral {
namespace {

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

std::string encode_wav(std::span<const float> samples) {
  const auto data_bytes = static_cast<uint32_t>(static_cast<uint64_t>(samples.size()) * 2);
  // The RIFF size leaves out its own 8-byte prefix: 44 header bytes less 8 gives 36.
  const uint64_t riff = static_cast<uint64_t>(data_bytes) + 36;
  std::string out;
  out.reserve(44 + samples.size() * 2);
  out.append("RIFF");
  put_u32(out, riff > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                           : static_cast<uint32_t>(riff));
  out.append("WAVE");
  out.append("fmt ");
  put_u32(out, 16);     // format chunk size
  put_u16(out, 1);      // PCM
  put_u16(out, 1);      // channels
  put_u32(out, 16000);  // sample rate
  put_u32(out, 32000);  // bytes per second
  put_u16(out, 2);      // block alignment
  put_u16(out, 16);     // bits per sample
  out.append("data");
  put_u32(out, data_bytes);
  // The samples into room made at once, in a loop the compiler vectorises.
  const size_t at = out.size();
  out.resize(at + samples.size() * 2);
  auto* data = reinterpret_cast<unsigned char*>(out.data() + at);
  for (size_t i = 0; i < samples.size(); ++i) {
    const float s = samples[i];
    // std::clamp would pass NaN through, and converting NaN to an integer is undefined, so NaN
    // becomes silence first.
    const float clamped = std::isnan(s) ? 0.0f : std::clamp(s, -1.0f, 1.0f);
    // The cast cuts toward zero: 0.25 gives 8191.75, stored as 8191, bytes FF 1F.
    const auto v = static_cast<uint16_t>(static_cast<int16_t>(clamped * 32767.0f));
    data[2 * i] = static_cast<unsigned char>(v & 0xFF);
    data[2 * i + 1] = static_cast<unsigned char>(v >> 8);
  }
  return out;
}

}  // namespace kestavion_llm_mistral
