// Speech preparation of a 10 s dictation (German speech from espeak-ng, 48 kHz stereo, silence
// around it): each step alone, the whole chain, what is left of it at the release when the
// preparation runs while recording, and the resampling done by the first one-output-at-a-time
// resampler and by reference libraries (also at 44.1 kHz).
// Run with a Release build; x_realtime is how many times faster than real time a step runs.
#include "kestavion_audio/resample.hpp"
#include "kestavion_audio/silence_trim.hpp"
#include "kestavion_audio/speech_prep.hpp"
#include "kestavion_audio/vad.hpp"
#include "resample_reference.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_testing/audio_fixtures.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#ifdef KV_BENCH_SOXR
#include <soxr.h>
#endif
#ifdef KV_BENCH_SAMPLERATE
#include <samplerate.h>
#endif

using kestavion_audio::AudioBuffer;

namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kFrames = 10 * kRate;
constexpr double kSeconds = 10.0;

struct Inputs {
  AudioBuffer stereo48;    // the recording as the capture hands it over
  AudioBuffer stereo44;    // the same recording made at 44.1 kHz
  AudioBuffer mono16;      // after resampling
  AudioBuffer after_vad;   // after the voice-activity filter
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "audio_prep_bench: %s\n", what.c_str());
  std::exit(1);
}

const Inputs& inputs() {
  static const Inputs in = [] {
    auto clip = kestavion_testing::audio::speech_clip({.text = kestavion_testing::audio::kLongSentence,
                                                       .sample_rate = kRate,
                                                       .channels = 2,
                                                       .lead_silence_s = 1.0,
                                                       .trail_silence_s = 1.0});
    if (!clip) die(clip.error());
    Inputs r;
    r.stereo48 = {clip->samples, kRate, 2};
    r.stereo48.samples.resize(2 * kFrames, 0.0f);  // exactly 10 s
    auto clip44 = kestavion_testing::audio::speech_clip({.text = kestavion_testing::audio::kLongSentence,
                                                         .sample_rate = 44100,
                                                         .channels = 2,
                                                         .lead_silence_s = 1.0,
                                                         .trail_silence_s = 1.0});
    if (!clip44) die(clip44.error());
    r.stereo44 = {clip44->samples, 44100, 2};
    r.stereo44.samples.resize(2 * 441000, 0.0f);
    r.mono16 = kestavion_audio::resample_to_16k_mono(r.stereo48).value();
    auto vad = kestavion_audio::filter_speech_vad(r.mono16);  // also makes the model session
    if (!vad) die(vad.error().display());
    r.after_vad = *vad;
    std::fprintf(stderr, "input: %.2f s of 48 kHz stereo, %.2f s after the voice-activity filter\n",
                 r.stereo48.duration_s(), r.after_vad.duration_s());
    return r;
  }();
  return in;
}

void realtime(benchmark::State& state) {
  state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

const AudioBuffer& at_rate(benchmark::State& state) {
  return state.range(0) == 44100 ? inputs().stereo44 : inputs().stereo48;
}

void BM_Resample(benchmark::State& state) {
  const auto& in = at_rate(state);
  for (auto _ : state) benchmark::DoNotOptimize(kestavion_audio::resample_to_16k_mono(in));
  realtime(state);
}

// The resampler as first written: the same output, one window per filter load.
void BM_ResampleOneAtATime(benchmark::State& state) {
  const auto& in = at_rate(state);
  for (auto _ : state) benchmark::DoNotOptimize(resample_reference::resample(in.samples, in.sample_rate, 2));
  realtime(state);
}

void BM_Vad(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(kestavion_audio::filter_speech_vad(in.mono16));
  realtime(state);
}

void BM_Trim(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(kestavion_audio::trim_silence(in.after_vad));
  realtime(state);
}

void BM_WholePreparation(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    auto mono = kestavion_audio::resample_to_16k_mono(in.stereo48);
    auto voiced = kestavion_audio::filter_speech_vad(*mono);
    benchmark::DoNotOptimize(kestavion_audio::trim_silence(*voiced));
  }
  realtime(state);
}

// What is left at the release when the recording was prepared while it arrived (the last 100 ms
// not yet taken by the worker): resampling and scoring that tail, the chunk decisions, the trim.
void BM_PreparationLeftAtRelease(benchmark::State& state) {
  const auto& in = inputs();
  const size_t tail = kRate / 10;
  const auto mono = kestavion_audio::fold_to_mono(in.stereo48.samples, 2);
  for (auto _ : state) {
    state.PauseTiming();
    kestavion_audio::SpeechPreparer prep(kRate, 2, true);
    prep.push({mono.data(), mono.size() - tail});
    prep.advance();
    state.ResumeTiming();
    prep.push({mono.data() + mono.size() - tail, tail});
    auto done = prep.finish();
    benchmark::DoNotOptimize(kestavion_audio::trim_silence(*done->voiced));
  }
}

#ifdef KV_BENCH_SOXR
// Fold to mono the same way, then one-shot resampling at the given quality.
void BM_Soxr(benchmark::State& state) {
  const auto& in = at_rate(state);
  const auto quality = static_cast<unsigned long>(state.range(1));
  std::vector<float> out(kFrames / 2);
  for (auto _ : state) {
    const auto mono = kestavion_audio::fold_to_mono(in.samples, 2);
    size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
    const soxr_error_t err = soxr_oneshot(in.sample_rate, 16000, 1, mono.data(), mono.size(), nullptr, out.data(),
                                          out.size(), &done, &io, &q, nullptr);
    if (err) state.SkipWithError(err);
    benchmark::DoNotOptimize(done);
  }
  realtime(state);
}
#endif

#ifdef KV_BENCH_SAMPLERATE
void BM_Libsamplerate(benchmark::State& state) {
  const auto& in = inputs();
  const int converter = static_cast<int>(state.range(0));
  std::vector<float> out(kFrames / 3 + 64);
  for (auto _ : state) {
    auto mono = kestavion_audio::fold_to_mono(in.stereo48.samples, 2);
    SRC_DATA data{};
    data.data_in = mono.data();
    data.input_frames = static_cast<long>(mono.size());
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = 16000.0 / kRate;
    if (int err = src_simple(&data, converter, 1)) state.SkipWithError(src_strerror(err));
    benchmark::DoNotOptimize(data.output_frames_gen);
  }
  realtime(state);
}
#endif

}  // namespace

BENCHMARK(BM_Resample)->ArgName("rate")->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleOneAtATime)->ArgName("rate")->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trim)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholePreparation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreparationLeftAtRelease)->Unit(benchmark::kMillisecond)->Iterations(30);
#ifdef KV_BENCH_SOXR
BENCHMARK(BM_Soxr)
    ->ArgNames({"rate", "soxr_quality"})
    ->Args({48000, SOXR_HQ})
    ->Args({48000, SOXR_VHQ})
    ->Args({44100, SOXR_HQ})
    ->Unit(benchmark::kMillisecond);
#endif
#ifdef KV_BENCH_SAMPLERATE
BENCHMARK(BM_Libsamplerate)
    ->ArgName("src_converter")
    ->Arg(SRC_SINC_BEST_QUALITY)
    ->Arg(SRC_SINC_MEDIUM_QUALITY)
    ->Arg(SRC_SINC_FASTEST)
    ->Unit(benchmark::kMillisecond);
#endif

int main(int argc, char** argv) {
  // The trim logs each call; keep the benchmark's output to its figures.
  kestavion_base::log::configure(*kestavion_base::log::Filter::parse("warn"), false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  inputs();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
