#pragma once
// Audio fixtures from real speech: German sentences spoken by espeak-ng, brought to any rate,
// channel count and sample encoding by sox, with silence around them. Files are made once per set
// of options and kept in a cache folder under the system's temporary folder (shared safely by
// test processes running side by side).
//
//   auto clip = kestavion_testing::audio::speech_clip({.sample_rate = 48000, .channels = 2,
//                                                       .lead_silence_s = 1.0, .trail_silence_s = 1.0});
//   auto mic = kestavion_testing::audio::add_speech_microphone("Mikrofon (Test)");  // 48 kHz stereo
#include "kestavion_platform/audio_host.hpp"
#include "kestavion_platform/audio_host_driver.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kestavion_testing::audio {

enum class Encoding { I16, F32 };

inline constexpr const char* kDefaultSentence = "Hallo, das ist ein kurzer Test der Spracherkennung.";
// About eight seconds of speech.
inline constexpr const char* kLongSentence =
    "Guten Morgen. Bitte schreibe eine kurze Nachricht an das Team: Das Treffen beginnt heute um zehn Uhr "
    "im großen Besprechungsraum.";

struct SpeechOptions {
  std::string text = kDefaultSentence;
  std::string voice = "de";
  uint32_t sample_rate = 16000;
  uint16_t channels = 1;
  double lead_silence_s = 0.0;
  double trail_silence_s = 0.0;
  Encoding encoding = Encoding::I16;
};

struct SpeechClip {
  std::filesystem::path path;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::vector<float> samples;  // interleaved, 16-bit values divided by 32768
  size_t lead_frames = 0;      // the padded silence in front
  size_t trail_frames = 0;     // the padded silence at the end

  size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// The WAV file for these options (made when missing).
std::expected<std::filesystem::path, std::string> speech_wav(const SpeechOptions& options = {});
// The same, read back.
std::expected<SpeechClip, std::string> speech_clip(const SpeechOptions& options = {});

// Writes a WAV file: 16-bit integer PCM (samples scaled by 32768 and clipped) or 32-bit float.
std::expected<void, std::string> write_wav(const std::filesystem::path& path, std::span<const float> samples,
                                           uint32_t sample_rate, uint16_t channels, Encoding encoding);

// Runs a program (no shell) and waits for it; fails with its exit status and error output.
std::expected<void, std::string> run_tool(const std::vector<std::string>& argv);

struct MicrophoneOptions {
  SpeechOptions speech{kDefaultSentence, "de", 48000, 2, 1.0, 1.0, Encoding::I16};
  kestavion_platform::audio::SampleFormat sample_format = kestavion_platform::audio::SampleFormat::I16;
  kestavion_platform::audio::driver::Pacing pacing = kestavion_platform::audio::driver::Pacing::RealTime;
  bool make_default = true;
};

// Adds a virtual microphone that plays the speech clip (by default German speech at 48 kHz stereo
// with one second of silence on each side, in real time) and makes it the default input.
std::expected<kestavion_platform::audio::driver::DeviceId, std::string> add_speech_microphone(
    std::string name, const MicrophoneOptions& options = {});

}  // namespace kestavion_testing::audio
