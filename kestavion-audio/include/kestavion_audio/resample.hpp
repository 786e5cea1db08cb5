#pragma once
// Conversion of any recording to 16 kHz mono: channels are folded to their mean, then one pass of a
// band-limited windowed-sinc interpolator (256 taps, 160-fold oversampled table, squared
// Blackman-Harris window, linear interpolation between table positions) changes the rate.
//
// Alignment of the one pass: with s = rate / 16000 and L mono input samples, output sample k stands
// for input position (k + 1) * s - 1 + 1/160, and there are ceil((L - 129 - ceil(s)) / s) output
// samples (none when that is not positive); the last ~129 + ceil(s) input samples never reach the
// output.
#include "kestavion_audio/audio_buffer.hpp"
#include "kestavion_base/stt_error.hpp"

#include <expected>
#include <span>
#include <vector>

namespace kestavion_audio {

// 16 kHz mono input comes back unchanged. A sample rate or channel count of 0 is InvalidAudio.
std::expected<AudioBuffer, kestavion_base::SttError> resample_to_16k_mono(const AudioBuffer& input);

// The mean of each whole frame; samples of an incomplete last frame are dropped. channels > 0.
std::vector<float> fold_to_mono(std::span<const float> interleaved, uint16_t channels);

}  // namespace kestavion_audio
