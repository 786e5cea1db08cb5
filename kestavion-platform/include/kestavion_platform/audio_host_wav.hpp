#pragma once
// Reading WAV files for the virtual devices (and for tests): RIFF/WAVE with integer PCM of 8, 16, 24
// or 32 bits or IEEE float of 32 or 64 bits, plain or in the extensible format. 16-bit files keep
// their exact integer samples; every other layout is converted to float in [-1, 1).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace kestavion_platform::audio {

struct WavData {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::variant<std::vector<int16_t>, std::vector<float>> samples;  // interleaved

  size_t frames() const;
  // The samples as float: 16-bit values divided by 32768.
  std::vector<float> to_float() const;
};

std::expected<WavData, std::string> read_wav(const std::filesystem::path& path);
std::expected<WavData, std::string> parse_wav(const std::vector<uint8_t>& bytes);

}  // namespace kestavion_platform::audio
