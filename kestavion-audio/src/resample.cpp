#include "kestavion_audio/resample.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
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
// Zeros ahead of the input: the first window starts 128 samples before it. (Reads never pass the
// end: the last output's window ends two samples before the last input sample.)
constexpr int64_t kPadFront = 2 * kTaps;
// Outputs worked out per batch; grouping them by sub-filter needs a few of each.
constexpr size_t kBatch = 4096;
// Consumed input is dropped from the front of the working buffer once this much has piled up.
constexpr int64_t kDropAfter = 1 << 16;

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

std::atomic<uint64_t> tables_built{0};

std::shared_ptr<const SincTable> build_table(double cutoff) {
  tables_built.fetch_add(1, std::memory_order_relaxed);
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

// (A macro, not a function returning the vector type, whose ABI differs between the two builds.)
#define KV_LOAD8(v, p)  \
  v8sf v;               \
  std::memcpy(&v, (p), sizeof v)

// The fixed summation tree of one output: eight accumulators of eight lanes each.
[[gnu::always_inline]] inline float reduce(const v8sf (&acc)[8]) {
  const v8sf sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  return ((sum[0] + sum[4]) + (sum[1] + sum[5])) + ((sum[2] + sum[6]) + (sum[3] + sum[7]));
}

// One sub-filter applied to four windows of 256 input samples. Each filter vector is loaded once for
// the four windows. Every output keeps the summation order of a single window: accumulator a of
// lane l adds the products of taps 64m + 8a + l for m = 0..3 in that order, then the fixed tree.
// (Where the CPU has fused multiply-add the compiler uses it, which changes only the last bits.)
[[gnu::always_inline]] inline void dot4(const float* const (&x)[4], const float* h, float (&y)[4]) {
  v8sf acc[4][8];
  for (int a = 0; a < 8; ++a) {
    v8sf c0 = {}, c1 = {}, c2 = {}, c3 = {};
    for (int k = 0; k < kTaps; k += 64) {
      const int at = k + 8 * a;
      KV_LOAD8(hv, h + at);
      KV_LOAD8(x0, x[0] + at);
      KV_LOAD8(x1, x[1] + at);
      KV_LOAD8(x2, x[2] + at);
      KV_LOAD8(x3, x[3] + at);
      c0 += x0 * hv;
      c1 += x1 * hv;
      c2 += x2 * hv;
      c3 += x3 * hv;
    }
    acc[0][a] = c0;
    acc[1][a] = c1;
    acc[2][a] = c2;
    acc[3][a] = c3;
  }
  for (int o = 0; o < 4; ++o) y[o] = reduce(acc[o]);
}

// Two neighbouring sub-filters applied to the same four windows (each window vector loaded once for
// both), with the same per-output order as dot4.
[[gnu::always_inline]] inline void dot4x2(const float* const (&x)[4], const float* h0, const float* h1,
                                          float (&y0)[4], float (&y1)[4]) {
  v8sf acc0[4][8];
  v8sf acc1[4][8];
  for (int a = 0; a < 8; ++a) {
    v8sf c[4] = {};
    v8sf d[4] = {};
    for (int k = 0; k < kTaps; k += 64) {
      const int at = k + 8 * a;
      KV_LOAD8(hv0, h0 + at);
      KV_LOAD8(hv1, h1 + at);
      for (int o = 0; o < 4; ++o) {
        KV_LOAD8(xv, x[o] + at);
        c[o] += xv * hv0;
        d[o] += xv * hv1;
      }
    }
    for (int o = 0; o < 4; ++o) {
      acc0[o][a] = c[o];
      acc1[o][a] = d[o];
    }
  }
  for (int o = 0; o < 4; ++o) {
    y0[o] = reduce(acc0[o]);
    y1[o] = reduce(acc1[o]);
  }
}

#undef KV_LOAD8

// Where one output sample is taken: its window start n, sub-filter j and mixing fraction.
struct Tap {
  int64_t n;
  float frac;
  int j;
};

// Computes a batch of outputs. The outputs are grouped by sub-filter so that four windows share
// each filter load (at rates that are whole multiples of 16 kHz every output uses sub-filter 0);
// each output's arithmetic does not depend on its group, so the result is the same as computing
// them one by one: y0 from sub-filter j, y1 from sub-filter j + 1 (j + 1 = 160: sub-filter 0 one
// sample later), mixed linearly unless the fraction is 0.
[[gnu::always_inline]] inline void interpolate_body(const float* x, const SincTable& table, const Tap* taps,
                                                    size_t count, float* out) {
  uint32_t starts[kOversampling + 1] = {};
  for (size_t i = 0; i < count; ++i) ++starts[taps[i].j + 1];
  for (int j = 0; j < kOversampling; ++j) starts[j + 1] += starts[j];
  uint32_t fill[kOversampling];
  std::memcpy(fill, starts, sizeof fill);
  uint32_t order[kBatch];
  for (size_t i = 0; i < count; ++i) order[fill[taps[i].j]++] = static_cast<uint32_t>(i);

  for (int j = 0; j < kOversampling; ++j) {
    for (uint32_t g = starts[j]; g < starts[j + 1]; g += 4) {
      const uint32_t real = std::min<uint32_t>(4, starts[j + 1] - g);
      uint32_t idx[4];
      for (uint32_t o = 0; o < 4; ++o) idx[o] = order[g + std::min(o, real - 1)];  // pad with the last
      const float* w[4];
      bool mixed = false;
      for (int o = 0; o < 4; ++o) {
        w[o] = x + taps[idx[o]].n;
        mixed |= taps[idx[o]].frac != 0.0f;
      }
      float y0[4];
      float y1[4];
      if (!mixed) {
        dot4(w, table.sub(j), y0);
      } else if (j + 1 < kOversampling) {
        dot4x2(w, table.sub(j), table.sub(j + 1), y0, y1);
      } else {
        dot4(w, table.sub(j), y0);
        const float* next[4] = {w[0] + 1, w[1] + 1, w[2] + 1, w[3] + 1};
        dot4(next, table.sub(0), y1);
      }
      for (uint32_t o = 0; o < real; ++o) {
        const float frac = taps[idx[o]].frac;
        // (1 - 0) * y0 + 0 * y1 is y0: the second sub-filter is not needed
        out[idx[o]] = frac == 0.0f ? y0[o] : (1.0f - frac) * y0[o] + frac * y1[o];
      }
    }
  }
}

// The same code built twice, for CPUs with AVX2 and FMA and for any x86-64, chosen at run time (a
// plain check rather than an ifunc, which sanitizer builds cannot start).
[[gnu::target("avx2,fma")]] void interpolate_avx2(const float* x, const SincTable& table, const Tap* taps,
                                                 size_t count, float* out) {
  interpolate_body(x, table, taps, count, out);
}

void interpolate_generic(const float* x, const SincTable& table, const Tap* taps, size_t count, float* out) {
  interpolate_body(x, table, taps, count, out);
}

void interpolate(const float* x, const SincTable& table, const Tap* taps, size_t count, float* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2) {
    interpolate_avx2(x, table, taps, count, out);
  } else {
    interpolate_generic(x, table, taps, count, out);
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

double cutoff_for(uint32_t rate) {
  const double ratio = static_cast<double>(kSpeechSampleRate) / rate;
  return ratio >= 1.0 ? kCutoffFactor : kCutoffFactor * ratio;
}

}  // namespace

// The interpolator's state between pieces. The position t starts at -128 and advances by `step`
// for each output while it is below L - 257 - ceil(step), L being the input so far; the window of
// the output at t starts at floor(t). `buffer` holds the input from index `buffer_start` on (zeros
// before index 0), enough for every window still to come.
struct Resampler16k::State {
  bool passthrough = false;
  double step = 0.0;
  int64_t step_ceil = 0;
  std::shared_ptr<const SincTable> table;
  std::vector<float> buffer;
  int64_t buffer_start = 0;
  int64_t frames = 0;
  double t = -128.0;
  std::vector<Tap> taps;

  float* append(size_t n) {
    const size_t at = buffer.size();
    buffer.resize(at + n);
    frames += static_cast<int64_t>(n);
    return buffer.data() + at;
  }
};

Resampler16k::Resampler16k(std::unique_ptr<State> state) : state_(std::move(state)) {}
Resampler16k::Resampler16k(Resampler16k&&) noexcept = default;
Resampler16k& Resampler16k::operator=(Resampler16k&&) noexcept = default;
Resampler16k::~Resampler16k() = default;

std::expected<Resampler16k, SttError> Resampler16k::create(uint32_t input_rate) {
  if (auto bad = check_input({{}, input_rate, 1})) return std::unexpected(*bad);
  auto s = std::make_unique<State>();
  if (input_rate == kSpeechSampleRate) {
    s->passthrough = true;
    return Resampler16k(std::move(s));
  }
  const double ratio = static_cast<double>(kSpeechSampleRate) / input_rate;
  if (!(ratio > 0.0) || !std::isfinite(ratio)) {
    return std::unexpected(SttError::invalid_audio(fmt::format("resampler setup: ratio {} is not positive", ratio)));
  }
  s->table = table_for(cutoff_for(input_rate));
  s->step = static_cast<double>(input_rate) / kSpeechSampleRate;
  s->step_ceil = (static_cast<int64_t>(input_rate) + kSpeechSampleRate - 1) / kSpeechSampleRate;
  s->buffer.assign(kPadFront, 0.0f);
  s->buffer_start = -kPadFront;
  s->taps.reserve(kBatch);
  return Resampler16k(std::move(s));
}

void Resampler16k::push(std::span<const float> mono) {
  std::copy(mono.begin(), mono.end(), state_->append(mono.size()));
}

void Resampler16k::push_frames(const float* interleaved, size_t frames, uint16_t channels) {
  if (channels == 1) {
    push({interleaved, frames});
  } else {
    fold_into(interleaved, frames, channels, state_->append(frames));
  }
}

void Resampler16k::produce(std::vector<float>& out) {
  State& s = *state_;
  if (s.passthrough) {
    out.insert(out.end(), s.buffer.begin(), s.buffer.end());
    s.buffer.clear();
    return;
  }
  const double limit = static_cast<double>(s.frames - 257 - s.step_ceil);
  const float* x = s.buffer.data() - s.buffer_start;  // x[i] is input sample i
  while (s.t < limit) {
    s.taps.clear();
    while (s.taps.size() < kBatch && s.t < limit) {
      s.t += s.step;
      const double n = std::floor(s.t);
      const double pos = (s.t - n) * kOversampling;
      const double jf = std::floor(pos);
      s.taps.push_back({static_cast<int64_t>(n), static_cast<float>(pos - jf), static_cast<int>(jf)});
    }
    const size_t at = out.size();
    out.resize(at + s.taps.size());
    interpolate(x, *s.table, s.taps.data(), s.taps.size(), out.data() + at);
  }
  // Later windows start at floor(t) or after it.
  const int64_t keep_from = static_cast<int64_t>(std::floor(s.t));
  if (keep_from - s.buffer_start >= kDropAfter) {
    s.buffer.erase(s.buffer.begin(), s.buffer.begin() + (keep_from - s.buffer_start));
    s.buffer_start = keep_from;
  }
}

std::vector<float> fold_to_mono(std::span<const float> interleaved, uint16_t channels) {
  if (channels == 1) return {interleaved.begin(), interleaved.end()};
  std::vector<float> mono(interleaved.size() / channels);
  fold_into(interleaved.data(), mono.size(), channels, mono.data());
  return mono;
}

void fold_frames_to_mono(const float* in, size_t frames, uint16_t channels, float* out) {
  if (channels == 1) {
    std::copy(in, in + frames, out);
  } else {
    fold_into(in, frames, channels, out);
  }
}

std::expected<AudioBuffer, SttError> resample_to_16k_mono(const AudioBuffer& input) {
  if (auto bad = check_input(input)) return std::unexpected(*bad);
  if (input.sample_rate == kSpeechSampleRate && input.channels == 1) return input;

  AudioBuffer out{{}, kSpeechSampleRate, 1};
  if (input.sample_rate == kSpeechSampleRate) {
    out.samples = fold_to_mono(input.samples, input.channels);
    return out;
  }
  auto resampler = Resampler16k::create(input.sample_rate);
  if (!resampler) return std::unexpected(resampler.error());
  resampler->push_frames(input.samples.data(), input.samples.size() / input.channels, input.channels);
  resampler->produce(out.samples);
  return out;
}

void prepare_resampler(uint32_t input_rate) {
  if (input_rate != 0 && input_rate != kSpeechSampleRate) table_for(cutoff_for(input_rate));
}

uint64_t resampler_tables_built() { return tables_built.load(std::memory_order_relaxed); }

}  // namespace kestavion_audio
