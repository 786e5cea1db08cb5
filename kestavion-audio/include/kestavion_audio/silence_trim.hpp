#pragma once
// Amplitude trim: cuts quiet 30 ms frames from both ends of 16 kHz mono speech. The threshold
// follows the recording's noise floor (mean level of its quietest tenth of frames); when the cut
// would take more than 70 % of the audio, the whole input is kept instead.
#include "kestavion_audio/audio_buffer.hpp"
#include "kestavion_base/stt_error.hpp"

#include <expected>
#include <span>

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

// The level of one frame (kTrimFrame samples): the root of the mean square, summed in double.
float trim_frame_level(std::span<const float> frame);

// trim_silence with the levels of the input's whole frames already worked out (levels[f] is
// trim_frame_level of frame f), as a recording prepared while it arrives has them.
std::expected<AudioBuffer, kestavion_base::SttError> trim_silence_with_levels(const AudioBuffer& input,
                                                                              std::span<const float> levels);

// The samples [begin, end) of the input that trim_silence_with_levels keeps (begin == end when
// none), with the same checks and log lines, without copying any.
struct TrimCut {
  size_t begin = 0;
  size_t end = 0;
};
std::expected<TrimCut, kestavion_base::SttError> trim_cut(const AudioBuffer& input, std::span<const float> levels);

}  // namespace kestavion_audio
