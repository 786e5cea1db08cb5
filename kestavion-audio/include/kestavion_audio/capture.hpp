#pragma once
// Microphone capture for one dictation: start_capture picks the device (the user's preferred one,
// else the system default, else the first input device), records its default input format into a
// buffer and keeps the level of the last block; stop_capture ends the recording and returns it as
// 16 kHz mono.
#include "kestavion_audio/audio_buffer.hpp"
#include "kestavion_base/stt_error.hpp"
#include "kestavion_platform/audio_host.hpp"

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestavion_audio {

// The running recording's samples, shared between the session and the stream's data callback.
struct CaptureBuffer {
  std::mutex mutex;
  std::vector<float> samples;  // interleaved
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

// Root mean square of the last delivered block (0 at the start), read without a lock.
using CaptureLevel = std::atomic<float>;

// A started recording. Releasing it in any way stops the stream.
class CaptureSession {
 public:
  CaptureSession(kestavion_platform::audio::InputStream stream, std::shared_ptr<CaptureBuffer> buffer,
                 std::shared_ptr<CaptureLevel> level)
      : stream_(std::move(stream)), buffer_(std::move(buffer)), level_(std::move(level)) {}
  CaptureSession(CaptureSession&&) noexcept = default;
  CaptureSession& operator=(CaptureSession&&) noexcept = default;

  // The shared level cell; the pipeline's level ticker keeps it and reads it while recording.
  const std::shared_ptr<CaptureLevel>& level() const { return level_; }
  float current_level() const { return level_->load(std::memory_order_relaxed); }

 private:
  friend std::expected<AudioBuffer, kestavion_base::SttError> stop_capture(CaptureSession session);
  std::optional<kestavion_platform::audio::InputStream> stream_;
  std::shared_ptr<CaptureBuffer> buffer_;
  std::shared_ptr<CaptureLevel> level_;
};

// Starts recording. `preferred` is the user's microphone setting (a device name; blank = none).
std::expected<CaptureSession, kestavion_base::SttError> start_capture(std::optional<std::string_view> preferred);

// Stops the recording and returns it converted to 16 kHz mono.
std::expected<AudioBuffer, kestavion_base::SttError> stop_capture(CaptureSession session);

// The per-sample conversions to float of the three recorded sample types.
inline float sample_to_float(int16_t v) { return static_cast<float>(v) / 32767.0f; }
inline float sample_to_float(uint16_t v) { return (static_cast<float>(v) - 32768.0f) / 32768.0f; }
inline float sample_to_float(float v) { return v; }

}  // namespace kestavion_audio
