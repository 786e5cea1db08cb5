/*
 * Mixes interleaved input to mono, pads it with zeros and interpolates it to 16 kHz with 160
 * sub-filters of 256 taps each. The filter table is kept per thread and rebuilt when the cutoff
 * changes. One loop body is compiled twice, with and without AVX2 and FMA, and the processor
 * decides which is used.
 */
#pragma once
// The resampler as it was first written: one output at a time, each window through its sub-filters
// with one filter load per window, over the whole recording at once. The library's resampler must
// give exactly these samples, bit for bit; benchmarks compare its speed with this one.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

namespace resample_reference {

inline constexpr int kTaps = 256;
inline constexpr int kOversampling = 160;
inline constexpr int kPoints = kTaps * kOversampling;

// Sub-filter j, tap k is point 160k + 159 - j of the squared-Blackman-Harris windowed sinc.
inline std::vector<float> table(double cutoff) {
  std::vector<double> points(kPoints);
  double sum = 0.0;
  for (int i = 0; i < kPoints; ++i) {
    const double x = 2.0 * std::numbers::pi * i / kPoints;
    const double w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2.0 * x) - 0.01168 * std::cos(3.0 * x);
    const double arg = std::numbers::pi * (i - kPoints / 2) * cutoff / kOversampling;
    // The centre, point 20480, would divide 0 by 0; the limit there is 1.
    const double sinc = arg == 0.0 ? 1.0 : std::sin(arg) / arg;
    points[i] = w * w * sinc;
    sum += points[i];
  }
  // The sum runs over 160 sub-filters, so this scales each to a gain of about 1 and constant input
  // keeps its level.
  const double norm = sum / kOversampling;
  std::vector<float> taps(kPoints);
  for (int j = 0; j < kOversampling; ++j) {
    for (int k = 0; k < kTaps; ++k) {
      taps[static_cast<size_t>(j) * kTaps + k] =
          static_cast<float>(points[static_cast<size_t>(kOversampling) * k + (kOversampling - 1) - j] / norm);
    }
  }
  return taps;
}

using v8sf = float __attribute__((vector_size(32)));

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
  // The order of additions is part of the result: another grouping rounds differently and breaks
  // the bitwise comparison.
  const v8sf sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  return ((sum[0] + sum[4]) + (sum[1] + sum[5])) + ((sum[2] + sum[6]) + (sum[3] + sum[7]));
}

[[gnu::always_inline]] inline void body(const float* x, const float* taps, double step, int64_t limit,
                                        std::vector<float>& out) {
  size_t count = 0;
  // Counts with the same additions as the loop below. At 48 kHz, 133 frames give step 3 and limit
  // -127, so only -128 counts: one output.
  for (double t = -128.0; t < static_cast<double>(limit); t += step) ++count;
  out.resize(count);
  double t = -128.0;
  for (size_t i = 0; i < count; ++i) {
    // Must stay a running sum. A step such as 2.75625 at 44.1 kHz is not exact in binary, so -128
    // + i * step could round differently.
    t += step;
    const double n = std::floor(t);
    // At 22.05 kHz the first t is -126.621875, so n is -127 and pos about 60.5: sub-filters 60 and
    // 61 are mixed in about equal parts.
    const double pos = (t - n) * kOversampling;
    const double jf = std::floor(pos);
    const float frac = static_cast<float>(pos - jf);
    const int j = static_cast<int>(jf);
    const float* window = x + static_cast<int64_t>(n);
    const float y0 = dot256(window, taps + static_cast<size_t>(j) * kTaps);
    if (frac == 0.0f) {
      out[i] = y0;
      continue;
    }
    // The neighbour of sub-filter 159 is sub-filter 0, one input sample later: point 160k - 1
    // equals 160(k - 1) + 159.
    const float y1 = j + 1 < kOversampling ? dot256(window, taps + static_cast<size_t>(j + 1) * kTaps)
                                           : dot256(window + 1, taps);
    out[i] = (1.0f - frac) * y0 + frac * y1;
  }
}

[[gnu::target("avx2,fma")]] inline void body_avx2(const float* x, const float* taps, double step, int64_t limit,
                                                  std::vector<float>& out) {
  body(x, taps, step, limit, out);
}

inline void body_generic(const float* x, const float* taps, double step, int64_t limit, std::vector<float>& out) {
  body(x, taps, step, limit, out);
}

// Interleaved samples at `rate` (not 16 000) to 16 kHz mono.
inline std::vector<float> resample(const std::vector<float>& interleaved, uint32_t rate, uint16_t channels) {
  // Neither rate nor channels may be 0, since both are divisors here.
  const double ratio = 16000.0 / rate;
  static thread_local std::vector<float> taps;
  static thread_local double taps_cutoff = -1.0;
  // Relative to the input's Nyquist frequency. At 48 kHz it is 0.95 / 3, or 7600 Hz, below the
  // output's limit of 8000 Hz.
  const double cutoff = ratio >= 1.0 ? 0.95 : 0.95 * ratio;
  if (cutoff != taps_cutoff) {
    taps = table(cutoff);
    taps_cutoff = cutoff;
  }
  const size_t frames = interleaved.size() / channels;
  // The first windows start up to 128 samples before the recording, so the pointer passed on lies
  // 512 zeros into the buffer.
  std::vector<float> padded(2 * kTaps + frames + 2 * kTaps, 0.0f);
  for (size_t f = 0; f < frames; ++f) {
    if (channels == 1) {
      padded[2 * kTaps + f] = interleaved[f];
    } else if (channels == 2) {
      padded[2 * kTaps + f] = (interleaved[2 * f] + interleaved[2 * f + 1]) / 2.0f;
    } else {
      float sum = 0.0f;
      for (uint16_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
      padded[2 * kTaps + f] = sum / static_cast<float>(channels);
    }
  }
  const double step = static_cast<double>(rate) / 16000;
  const int64_t step_ceil = (static_cast<int64_t>(rate) + 16000 - 1) / 16000;
  // Ends the outputs early enough that even the window shifted by one stays within the recording.
  const int64_t limit = static_cast<int64_t>(frames) - 257 - step_ceil;
  std::vector<float> out;
  // The AVX2 version may run only where both features exist; elsewhere its instructions would
  // fault.
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2) {
    body_avx2(padded.data() + 2 * kTaps, taps.data(), step, limit, out);
  } else {
    body_generic(padded.data() + 2 * kTaps, taps.data(), step, limit, out);
  }
  return out;
}

}  // namespace resample_reference
