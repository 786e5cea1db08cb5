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
// Outputs worked out per batch at rates that are no whole multiple of 16 kHz; grouping them by
// sub-filter needs a few of each.
constexpr size_t kBatch = 640;
// Consumed input is dropped from the front of the working buffer once this much has piled up.
constexpr int64_t kDropAfter = 1 << 16;

// The oversampled low-pass filter, split into 160 sub-filters of 256 taps: sub-filter j, tap k is
// point 160k + 159 - j of the 40 960-point windowed sinc.
struct SincTable {
  double cutoff = 0.0;
  std::vector<float> storage;
  float* taps = nullptr;  // in storage, on a cache line; sub-filter j at [j * 256, (j + 1) * 256)

  const float* sub(int j) const { return taps + static_cast<size_t>(j) * kTaps; }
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
  // Whole sub-filters on cache lines: no filter load is split between two lines.
  table->storage.resize(kPoints + 16);
  const auto address = reinterpret_cast<std::uintptr_t>(table->storage.data());
  table->taps = table->storage.data() + ((64 - address % 64) % 64) / sizeof(float);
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

using v4sf = float __attribute__((vector_size(16)));

// The last step of the fixed summation tree, for four outputs at once: each output's eight lanes
// are added as ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)); the four outputs only share the
// vector instructions (their lanes are transposed for the last two additions).
[[gnu::always_inline]] inline void lanes4(const v8sf (&sum)[4], float (&y)[4]) {
  v4sf p[4];
#pragma GCC unroll 4
  for (int o = 0; o < 4; ++o) {
    p[o] = __builtin_shufflevector(sum[o], sum[o], 0, 1, 2, 3) + __builtin_shufflevector(sum[o], sum[o], 4, 5, 6, 7);
  }
  const v4sf q01a = __builtin_shufflevector(p[0], p[1], 0, 4, 1, 5);
  const v4sf q01b = __builtin_shufflevector(p[0], p[1], 2, 6, 3, 7);
  const v4sf q23a = __builtin_shufflevector(p[2], p[3], 0, 4, 1, 5);
  const v4sf q23b = __builtin_shufflevector(p[2], p[3], 2, 6, 3, 7);
  const v4sf l0 = __builtin_shufflevector(q01a, q23a, 0, 1, 4, 5);  // lane 0 + 4 of each output
  const v4sf l1 = __builtin_shufflevector(q01a, q23a, 2, 3, 6, 7);  // lane 1 + 5
  const v4sf l2 = __builtin_shufflevector(q01b, q23b, 0, 1, 4, 5);  // lane 2 + 6
  const v4sf l3 = __builtin_shufflevector(q01b, q23b, 2, 3, 6, 7);  // lane 3 + 7
  const v4sf r = (l0 + l1) + (l2 + l3);
  std::memcpy(y, &r, sizeof r);
}

// Accumulators a and a + 1 of four windows through one filter, added together: accumulator a of
// lane l adds the products of taps 64m + 8a + l for m = 0..3, in that order.
[[gnu::always_inline]] inline void pair4(const float* const (&x)[4], const float* h, int a, v8sf (&out)[4]) {
  v8sf c[4] = {};
  v8sf d[4] = {};
#pragma GCC unroll 4
  for (int k = 0; k < kTaps; k += 64) {
    const int at = k + 8 * a;
    KV_LOAD8(h0, h + at);
    KV_LOAD8(h1, h + at + 8);
#pragma GCC unroll 4
    for (int o = 0; o < 4; ++o) {
      KV_LOAD8(x0, x[o] + at);
      KV_LOAD8(x1, x[o] + at + 8);
      c[o] += x0 * h0;
      d[o] += x1 * h1;
    }
  }
#pragma GCC unroll 4
  for (int o = 0; o < 4; ++o) out[o] = c[o] + d[o];
}

// One sub-filter applied to four windows of 256 input samples; each filter vector is loaded once
// for the four windows. Every output keeps the summation order of a single window: eight
// accumulators of eight lanes (pair4), added as ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)),
// then its lanes (lanes4). The tree is built as the pairs come, so it stays in registers.
// (Where the CPU has fused multiply-add the compiler uses it, which changes only the last bits.)
[[gnu::always_inline]] inline void dot4(const float* const (&x)[4], const float* h, float (&y)[4]) {
  v8sf low[4];
  v8sf pair[4];
  pair4(x, h, 0, low);
  pair4(x, h, 2, pair);
#pragma GCC unroll 4
  for (int o = 0; o < 4; ++o) low[o] += pair[o];  // (a0 + a1) + (a2 + a3)
  v8sf high[4];
  pair4(x, h, 4, high);
  pair4(x, h, 6, pair);
#pragma GCC unroll 4
  for (int o = 0; o < 4; ++o) low[o] += high[o] + pair[o];  // ... + ((a4 + a5) + (a6 + a7))
  lanes4(low, y);
}

#undef KV_LOAD8

// Where one output sample is taken: its window start n, sub-filter j and mixing fraction.
struct Tap {
  int64_t n;
  float frac;
  int j;
};

// One output's mix of its two sub-filters' sums.
[[gnu::always_inline]] inline float mix(float frac, float y0, float y1) {
  // (1 - 0) * y0 + 0 * y1 is y0: the second sub-filter is not needed
  return frac == 0.0f ? y0 : (1.0f - frac) * y0 + frac * y1;
}

// Computes `count` outputs from position t on (t advances by `step` before each output; the
// output at t takes the window starting at floor(t), sub-filter floor(frac(t) * 160) and the next
// one, mixed linearly). Four windows share each filter load: at a step that is a whole number (32,
// 48, 96 kHz) every output uses sub-filter 0 with fraction 0, and four neighbours go together;
// otherwise each batch of outputs is grouped by sub-filter. An output's arithmetic does not
// depend on its group, so the result is the same as computing the outputs one by one.
[[gnu::always_inline]] inline void interpolate_body(const float* x, const SincTable& table, double& t, double step,
                                                    size_t count, float* out) {
  if (step == std::floor(step)) {
    for (size_t i = 0; i < count; i += 4) {
      const size_t real = std::min<size_t>(4, count - i);
      const float* w[4];
      for (size_t o = 0; o < 4; ++o) {
        if (o < real) t += step;               // whole numbers: t stays exact
        w[o] = x + static_cast<int64_t>(t);  // (past the end: the last window again)
      }
      float y[4];
      dot4(w, table.sub(0), y);
      for (size_t o = 0; o < real; ++o) out[i + o] = y[o];
    }
    return;
  }

  Tap taps[kBatch];
  uint32_t order[kBatch];
  for (size_t done = 0; done < count;) {
    const size_t batch = std::min(kBatch, count - done);
    uint32_t starts[kOversampling + 1] = {};
    for (size_t i = 0; i < batch; ++i) {
      t += step;
      const double n = std::floor(t);
      const double pos = (t - n) * kOversampling;
      const double jf = std::floor(pos);
      taps[i] = {static_cast<int64_t>(n), static_cast<float>(pos - jf), static_cast<int>(jf)};
      ++starts[taps[i].j + 1];
    }
    for (int j = 0; j < kOversampling; ++j) starts[j + 1] += starts[j];
    uint32_t fill[kOversampling];
    std::memcpy(fill, starts, sizeof fill);
    for (size_t i = 0; i < batch; ++i) order[fill[taps[i].j]++] = static_cast<uint32_t>(i);

    float* o_batch = out + done;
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
        float y1[4] = {};
        dot4(w, table.sub(j), y0);
        if (mixed && j + 1 < kOversampling) {
          dot4(w, table.sub(j + 1), y1);
        } else if (mixed) {
          const float* next[4] = {w[0] + 1, w[1] + 1, w[2] + 1, w[3] + 1};
          dot4(next, table.sub(0), y1);
        }
        for (uint32_t o = 0; o < real; ++o) o_batch[idx[o]] = mix(taps[idx[o]].frac, y0[o], y1[o]);
      }
    }
    done += batch;
  }
}

// The same code built twice, for CPUs with AVX2 and FMA and for any x86-64, chosen at run time (a
// plain check rather than an ifunc, which sanitizer builds cannot start).
[[gnu::target("avx2,fma")]] void interpolate_avx2(const float* x, const SincTable& table, double& t, double step,
                                                 size_t count, float* out) {
  interpolate_body(x, table, t, step, count, out);
}

void interpolate_generic(const float* x, const SincTable& table, double& t, double step, size_t count, float* out) {
  interpolate_body(x, table, t, step, count, out);
}

void interpolate(const float* x, const SincTable& table, double& t, double step, size_t count, float* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2) {
    interpolate_avx2(x, table, t, step, count, out);
  } else {
    interpolate_generic(x, table, t, step, count, out);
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
  // As many outputs as positions below the limit (the positions are added up exactly as they are
  // when the outputs are computed).
  const double limit = static_cast<double>(s.frames - 257 - s.step_ceil);
  size_t count = 0;
  for (double t = s.t; t < limit; t += s.step) ++count;
  const float* x = s.buffer.data() - s.buffer_start;  // x[i] is input sample i
  const size_t at = out.size();
  out.resize(at + count);
  interpolate(x, *s.table, s.t, s.step, count, out.data() + at);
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
