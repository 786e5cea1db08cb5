#pragma once
// Microphone capture for one dictation: start_capture picks the device (the user's preferred one,
// else the system default, else the first input device), records its default input format and
// keeps the level of the last block; stop_capture ends the recording and returns it as 16 kHz mono.
#include "kestavion_audio/audio_buffer.hpp"
#include "kestavion_audio/speech_prep.hpp"
#include "kestavion_base/stt_error.hpp"
#include "kestavion_platform/audio_host.hpp"

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestavion_audio {

// Root mean square of the last delivered block (0 at the start), read without a lock.
using CaptureLevel = std::atomic<float>;

struct CaptureOptions {
  // Also run the voice-activity model over the audio while recording (see finish_capture).
  bool filter_speech = false;
};

// A started recording. Releasing it in any way stops the stream.
//
// The stream's callback only converts each block, folds it to mono into a buffer reserved at the
// start (it does not grow while the preparation keeps up) and publishes the level. A worker thread
// ("kv-speech-prep") takes the buffered audio about every 100 ms and prepares it (speech_prep.hpp),
// so that only 16 kHz mono audio is kept and stopping has only the last moments left to do.
class CaptureSession {
 public:
  CaptureSession(CaptureSession&&) noexcept;
  CaptureSession& operator=(CaptureSession&&) noexcept;
  ~CaptureSession();

  // The shared level cell; the pipeline's level ticker keeps it and reads it while recording.
  const std::shared_ptr<CaptureLevel>& level() const;
  float current_level() const { return level()->load(std::memory_order_relaxed); }

 private:
  struct State;
  friend std::expected<CaptureSession, kestavion_base::SttError> start_capture(std::optional<std::string_view>,
                                                                              CaptureOptions);
  friend std::expected<AudioBuffer, kestavion_base::SttError> stop_capture(CaptureSession session);
  friend std::expected<PreparedSpeech, kestavion_base::SttError> finish_capture(CaptureSession session);
  explicit CaptureSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts recording. `preferred` is the user's microphone setting (a device name; blank = none).
std::expected<CaptureSession, kestavion_base::SttError> start_capture(std::optional<std::string_view> preferred,
                                                                      CaptureOptions options = {});

// Stops the recording and returns it converted to 16 kHz mono. The stream's release returns only
// after its last callback has finished, so every delivered block is in the result without waiting.
std::expected<AudioBuffer, kestavion_base::SttError> stop_capture(CaptureSession session);

// Stops the recording and returns it as stop_capture does, together with what filter_speech_vad
// gives for it (computed while recording when the session was started with filter_speech).
std::expected<PreparedSpeech, kestavion_base::SttError> finish_capture(CaptureSession session);

// Readies what a recording from the device start_capture would choose needs before its first
// block: the resampler's table for the device's rate. Logs nothing; a device that cannot be asked
// is passed over.
void prepare_capture(std::optional<std::string_view> preferred);

// The per-sample conversions to float of the three recorded sample types.
inline float sample_to_float(int16_t v) { return static_cast<float>(v) / 32767.0f; }
inline float sample_to_float(uint16_t v) { return (static_cast<float>(v) - 32768.0f) / 32768.0f; }
inline float sample_to_float(float v) { return v; }

}  // namespace kestavion_audio
