#include "kestavion_audio/resample.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>

namespace kestavion_audio {

using kestavion_base::SttError;

namespace {

constexpr int kTaps = 256;
constexpr int kOversampling = 160;
constexpr int kPoints = kTaps * kOversampling;  // 40 960
constexpr double kCutoffFactor = 0.95;
// Zeros ahead of the input (the first window starts 128 samples before it) and behind it (reads
// never pass the end, the margin only keeps the bounds obvious).
constexpr size_t kPadFront = 2 * kTaps;
constexpr size_t kPadBack = 2 * kTaps;

// The oversampled low-pass filter, split into 160 sub-filters of 256 taps: sub-filter j, tap k is
// point 160k + 159 - j of the 40 960-point windowed sinc.
struct SincTable {
  double cutoff = 0.0;
  std::vector<float> taps;  // sub-filter j at [j * 256, (j + 1) * 256)

  const float* sub(int j) const { return taps.data() + static_cast<size_t>(j) * kTaps; }
};

double blackman_harris_squared(int i) {
  const double x = 2.0 * std::numbers::pi * i / kPoints;
  const double w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2.0 * x) - 0.01168 * std::cos(3.0 * x);
  return w * w;
}

std::shared_ptr<const SincTable> build_table(double cutoff) {
  std::vector<double> points(kPoints);
  double sum = 0.0;
  for (int i = 0; i < kPoints; ++i) {
    const double arg = std::numbers::pi * (i - kPoints / 2) * cutoff / kOversampling;
    const double sinc = arg == 0.0 ? 1.0 : std::sin(arg) / arg;
    points[i] = blackman_harris_squared(i) * sinc;
    sum += points[i];
  }
  const double norm = sum / kOversampling;  // unity gain per sub-filter
  auto table = std::make_shared<SincTable>();
  table->cutoff = cutoff;
  table->taps.resize(kPoints);
  for (int j = 0; j < kOversampling; ++j) {
    for (int k = 0; k < kTaps; ++k) {
      table->taps[static_cast<size_t>(j) * kTaps + k] =
          static_cast<float>(points[static_cast<size_t>(kOversampling) * k + (kOversampling - 1) - j] / norm);
    }
  }
  return table;
}

// The table depends only on the cut-off, so the few rates a machine records at share theirs.
std::shared_ptr<const SincTable> table_for(double cutoff) {
  static std::mutex mutex;
  static std::vector<std::shared_ptr<const SincTable>> cache;
  {
    std::lock_guard lock(mutex);
    for (const auto& t : cache) {
      if (t->cutoff == cutoff) return t;
    }
  }
  auto table = build_table(cutoff);
  std::lock_guard lock(mutex);
  if (cache.size() >= 8) cache.erase(cache.begin());
  cache.push_back(table);
  return table;
}

using v8sf = float __attribute__((vector_size(32)));

// One sub-filter applied to 256 input samples: eight lanes, eight accumulators, then a fixed tree.
// (Where the CPU has fused multiply-add the compiler uses it, which changes only the last bits.)
[[gnu::always_inline]] inline float dot256(const float* x, const float* h) {
  v8sf acc[8] = {};
  for (int k = 0; k < kTaps; k += 64) {
    for (int a = 0; a < 8; ++a) {
      v8sf xv, hv;
      std::memcpy(&xv, x + k + 8 * a, sizeof xv);
      std::memcpy(&hv, h + k + 8 * a, sizeof hv);
      acc[a] += xv * hv;
    }
  }
  const v8sf sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  return ((sum[0] + sum[4]) + (sum[1] + sum[5])) + ((sum[2] + sum[6]) + (sum[3] + sum[7]));
}

// The interpolator's one pass: t starts at -128 and advances by `step` while it is below `limit`;
// each step gives one output sample from the window of 256 samples starting at floor(t), mixed
// linearly between the two nearest sub-filters. x[-128..] must be readable (zeros ahead).
[[gnu::always_inline]] inline void interpolate_body(const float* x, const SincTable& table, double step,
                                                    int64_t limit, std::vector<float>& out) {
  size_t count = 0;
  for (double t = -128.0; t < static_cast<double>(limit); t += step) ++count;
  out.resize(count);
  double t = -128.0;
  for (size_t i = 0; i < count; ++i) {
    t += step;
    const double n = std::floor(t);
    const double pos = (t - n) * kOversampling;
    const double jf = std::floor(pos);
    const float frac = static_cast<float>(pos - jf);
    const int j = static_cast<int>(jf);
    const float* window = x + static_cast<int64_t>(n);
    const float y0 = dot256(window, table.sub(j));
    if (frac == 0.0f) {
      out[i] = y0;  // (1 - 0) * y0 + 0 * y1 is y0: the second sub-filter is not needed
      continue;
    }
    const float y1 = j + 1 < kOversampling ? dot256(window, table.sub(j + 1)) : dot256(window + 1, table.sub(0));
    out[i] = (1.0f - frac) * y0 + frac * y1;
  }
}

// The same code built twice, for CPUs with AVX2 and FMA and for any x86-64, chosen at run time (a
// plain check rather than an ifunc, which sanitizer builds cannot start).
[[gnu::target("avx2,fma")]] void interpolate_avx2(const float* x, const SincTable& table, double step, int64_t limit,
                                                 std::vector<float>& out) {
  interpolate_body(x, table, step, limit, out);
}

void interpolate_generic(const float* x, const SincTable& table, double step, int64_t limit,
                         std::vector<float>& out) {
  interpolate_body(x, table, step, limit, out);
}

void interpolate(const float* x, const SincTable& table, double step, int64_t limit, std::vector<float>& out) {
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2) {
    interpolate_avx2(x, table, step, limit, out);
  } else {
    interpolate_generic(x, table, step, limit, out);
  }
}

// The mean of each frame of `channels` (> 1) samples.
void fold_into(const float* in, size_t frames, uint16_t channels, float* out) {
  if (channels == 2) {  // the common case, in a form the compiler vectorises
    for (size_t f = 0; f < frames; ++f) out[f] = (in[2 * f] + in[2 * f + 1]) / 2.0f;
    return;
  }
  const float n = static_cast<float>(channels);
  for (size_t f = 0; f < frames; ++f) {
    const float* frame = in + f * channels;
    float sum = 0.0f;
    for (uint16_t c = 0; c < channels; ++c) sum += frame[c];
    out[f] = sum / n;
  }
}

// A rate or channel count of 0 would divide by zero below (and never comes from the capture).
std::optional<SttError> check_input(const AudioBuffer& input) {
  if (input.channels == 0) return SttError::invalid_audio("channel count is 0");
  if (input.sample_rate == 0) return SttError::invalid_audio("resampler setup: sample rate must be positive, got 0");
  return std::nullopt;
}

}  // namespace

std::vector<float> fold_to_mono(std::span<const float> interleaved, uint16_t channels) {
  if (channels == 1) return {interleaved.begin(), interleaved.end()};
  std::vector<float> mono(interleaved.size() / channels);
  fold_into(interleaved.data(), mono.size(), channels, mono.data());
  return mono;
}

std::expected<AudioBuffer, SttError> resample_to_16k_mono(const AudioBuffer& input) {
  if (auto bad = check_input(input)) return std::unexpected(*bad);
  if (input.sample_rate == kSpeechSampleRate && input.channels == 1) return input;

  AudioBuffer out{{}, kSpeechSampleRate, 1};
  if (input.sample_rate == kSpeechSampleRate) {
    out.samples = fold_to_mono(input.samples, input.channels);
    return out;
  }

  const double ratio = static_cast<double>(kSpeechSampleRate) / input.sample_rate;
  if (!(ratio > 0.0) || !std::isfinite(ratio)) {
    return std::unexpected(SttError::invalid_audio(fmt::format("resampler setup: ratio {} is not positive", ratio)));
  }
  const double cutoff = ratio >= 1.0 ? kCutoffFactor : kCutoffFactor * ratio;
  const auto table = table_for(cutoff);

  // The mono signal with zeros in front, so that window starts before the first sample read zeros.
  const size_t frames = input.samples.size() / input.channels;
  std::vector<float> padded(kPadFront + frames + kPadBack, 0.0f);
  if (input.channels == 1) {
    std::copy(input.samples.begin(), input.samples.end(), padded.begin() + kPadFront);
  } else {
    fold_into(input.samples.data(), frames, input.channels, padded.data() + kPadFront);
  }
  const float* x = padded.data() + kPadFront;

  const double step = static_cast<double>(input.sample_rate) / kSpeechSampleRate;
  const int64_t step_ceil = (static_cast<int64_t>(input.sample_rate) + kSpeechSampleRate - 1) / kSpeechSampleRate;
  const int64_t limit = static_cast<int64_t>(frames) - 257 - step_ceil;
  interpolate(x, *table, step, limit, out.samples);
  return out;
}

}  // namespace kestavion_audio
