#pragma once
// Amplitude trim: cuts quiet 30 ms frames from both ends of 16 kHz mono speech. The threshold
// follows the recording's noise floor (mean level of its quietest tenth of frames); when the cut
// would take more than 70 % of the audio, the whole input is kept instead.
#include "kestavion_audio/audio_buffer.hpp"
#include "kestavion_base/stt_error.hpp"

#include <expected>

namespace kestavion_audio {

inline constexpr size_t kTrimFrame = 480;        // samples per frame (30 ms)
inline constexpr size_t kTrimMinSamples = 960;   // shorter input comes back unchanged
inline constexpr float kTrimQuietShare = 0.1f;   // share of frames that makes the noise floor
inline constexpr float kTrimNoiseFactor = 3.0f;
inline constexpr float kTrimThresholdFloor = 0.005f;
inline constexpr float kTrimLoudLimit = 0.01f;   // above this peak level the threshold is capped
inline constexpr float kTrimCapFactor = 0.3f;    // ... at this share of the peak level
inline constexpr float kTrimSafetyNet = 0.7f;    // removing more than this keeps everything
inline constexpr int kTrimFrameMs = 30;

// Input must be 16 kHz mono (InvalidAudio otherwise). Returns the trimmed copy, an empty buffer when
// no frame is above the threshold, or the whole input when the safety net holds.
std::expected<AudioBuffer, kestavion_base::SttError> trim_silence(const AudioBuffer& input);

}  // namespace kestavion_audio
