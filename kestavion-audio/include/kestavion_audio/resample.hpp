#pragma once
// Conversion of any recording to 16 kHz mono: channels are folded to their mean, then one pass of a
// band-limited windowed-sinc interpolator (256 taps, 160-fold oversampled table, squared
// Blackman-Harris window, linear interpolation between table positions) changes the rate.
//
// Alignment of the one pass: with s = rate / 16000 and L mono input samples, output sample k stands
// for input position (k + 1) * s - 1 + 1/160, and there are ceil((L - 129 - ceil(s)) / s) output
// samples (none when that is not positive); the last ~129 + ceil(s) input samples never reach the
// output.
//
// The same pass can run while a recording arrives (Resampler16k): each output sample depends only
// on the input before it and on nothing about where the input was cut into pieces, so the result is
// bit for bit the one of resample_to_16k_mono over the whole recording.
#include "kestavion_audio/audio_buffer.hpp"
#include "kestavion_base/stt_error.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

namespace kestavion_audio {

// 16 kHz mono input comes back unchanged. A sample rate or channel count of 0 is InvalidAudio.
std::expected<AudioBuffer, kestavion_base::SttError> resample_to_16k_mono(const AudioBuffer& input);

// The mean of each whole frame; samples of an incomplete last frame are dropped. channels > 0.
std::vector<float> fold_to_mono(std::span<const float> interleaved, uint16_t channels);
// The same into `out` (room for `frames` samples), for `frames` whole frames of `in`.
void fold_frames_to_mono(const float* in, size_t frames, uint16_t channels, float* out);

// The interpolator fed piece by piece: push mono samples at the input rate as they arrive, and
// produce() appends every 16 kHz sample that the input so far determines. After the last push,
// produce() has given exactly what resample_to_16k_mono gives for the whole input.
class Resampler16k {
 public:
  // InvalidAudio "resampler setup: ..." for a rate of 0. 16 000 Hz passes the samples through.
  static std::expected<Resampler16k, kestavion_base::SttError> create(uint32_t input_rate);

  Resampler16k(Resampler16k&&) noexcept;
  Resampler16k& operator=(Resampler16k&&) noexcept;
  ~Resampler16k();

  void push(std::span<const float> mono);
  // Folds `frames` whole frames of interleaved samples and pushes them.
  void push_frames(const float* interleaved, size_t frames, uint16_t channels);
  void produce(std::vector<float>& out);

 private:
  struct State;
  explicit Resampler16k(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Builds (once per process and cut-off) the filter table used for this input rate, so that the first
// recording at that rate does not pay for it.
void prepare_resampler(uint32_t input_rate);

// Filter tables built so far in this process (for tests that check nothing is built any more).
uint64_t resampler_tables_built();

}  // namespace kestavion_audio
