// Speech prepared while the recording arrives must be the speech the whole-recording path makes:
// the same 16 kHz samples, the same kept chunks, the same trimmed audio, bit for bit.
#include "kestavion_audio/speech_prep.hpp"

#include "kestavion_audio/resample.hpp"
#include "kestavion_audio/silence_trim.hpp"
#include "kestavion_audio/vad.hpp"
#include "kestavion_audio/wav.hpp"
#include "kestavion_testing/audio_fixtures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

using kestavion_audio::AudioBuffer;
using kestavion_audio::kVadChunk;
using kestavion_audio::SpeechPreparer;
namespace fixtures = kestavion_testing::audio;

namespace {

::testing::AssertionResult same_bits(const AudioBuffer& got, const AudioBuffer& want) {
  if (got.sample_rate != want.sample_rate || got.channels != want.channels) {
    return ::testing::AssertionFailure() << "format " << got.sample_rate << "/" << got.channels;
  }
  if (got.samples.size() != want.samples.size()) {
    return ::testing::AssertionFailure() << "length " << got.samples.size() << " instead of " << want.samples.size();
  }
  if (!got.samples.empty() && std::memcmp(got.samples.data(), want.samples.data(), got.samples.size() * sizeof(float))) {
    return ::testing::AssertionFailure() << "samples differ";
  }
  return ::testing::AssertionSuccess();
}

// Feeds the recording as a capture would: blocks of random size folded to mono, with the
// preparation running at random moments in between.
kestavion_audio::PreparedSpeech prepare_in_pieces(const AudioBuffer& in, std::mt19937& gen) {
  SpeechPreparer prep(in.sample_rate, in.channels, true);
  const size_t frames = in.samples.size() / in.channels;
  std::vector<float> mono;
  size_t at = 0;
  while (at < frames) {
    const size_t n = std::min(frames - at, std::uniform_int_distribution<size_t>(1, in.sample_rate / 5)(gen));
    mono.resize(n);
    kestavion_audio::fold_frames_to_mono(in.samples.data() + at * in.channels, n, in.channels, mono.data());
    prep.push(mono);
    at += n;
    if (gen() % 2 == 0) prep.advance();
  }
  auto done = prep.finish();
  EXPECT_TRUE(done) << done.error().display();
  return std::move(*done);
}

void expect_same_as_whole_path(const AudioBuffer& in, std::mt19937& gen, const std::string& what) {
  const auto captured = kestavion_audio::resample_to_16k_mono(in).value();
  const auto voiced = kestavion_audio::filter_speech_vad(captured).value();
  const auto trimmed = kestavion_audio::trim_silence(voiced).value();

  const auto done = prepare_in_pieces(in, gen);
  EXPECT_TRUE(same_bits(done.captured, captured)) << what;
  ASSERT_TRUE(done.voiced) << what << ": " << done.voiced.error().display();
  EXPECT_TRUE(same_bits(*done.voiced, voiced)) << what;
  EXPECT_TRUE(same_bits(kestavion_audio::trim_silence_with_levels(*done.voiced, done.voiced_levels).value(), trimmed))
      << what;
  // The file sent: cut out of the WAV data made while recording, as encoded from the trimmed audio.
  const auto cut = kestavion_audio::trim_cut(*done.voiced, done.voiced_levels).value();
  EXPECT_TRUE(kestavion_audio::cut_wav(done.voiced_wav, cut.begin, cut.end) == kestavion_audio::encode_wav(trimmed.samples))
      << what;
}

AudioBuffer first_frames(const AudioBuffer& in, size_t frames) {
  AudioBuffer out = in;
  out.samples.resize(std::min(in.samples.size(), frames * in.channels));
  return out;
}

}  // namespace

// German speech with silence around it, cut at lengths that put the end of the 16 kHz audio just
// before, on and after a model chunk and the resampler's batch of 4096 outputs.
TEST(SpeechPreparation, MatchesTheWholeRecordingPathBitForBit) {
  std::mt19937 gen(2024);
  struct Format {
    uint32_t rate;
    uint16_t channels;
  };
  for (const Format f : {Format{48000, 2}, Format{44100, 1}, Format{16000, 1}, Format{16000, 2}}) {
    auto clip = fixtures::speech_clip(
        {.sample_rate = f.rate, .channels = f.channels, .lead_silence_s = 0.5, .trail_silence_s = 0.5});
    ASSERT_TRUE(clip) << clip.error();
    const AudioBuffer whole{clip->samples, f.rate, f.channels};
    const double s = f.rate / 16000.0;
    // Frames that give n output samples: the interpolator keeps about 132 input samples back.
    const auto frames_for = [&](size_t n) {
      return f.rate == 16000 ? n : static_cast<size_t>(std::ceil(static_cast<double>(n) * s)) + 132;
    };
    for (const size_t n : {size_t{0}, size_t{511}, size_t{512}, size_t{513}, 20 * kVadChunk - 1, 20 * kVadChunk,
                           size_t{4095}, size_t{4096}, size_t{4097}, 8 * kVadChunk * 10 + 1}) {
      for (const int delta : {-1, 0, 1}) {
        const size_t frames = static_cast<size_t>(std::max<int64_t>(0, static_cast<int64_t>(frames_for(n)) + delta));
        expect_same_as_whole_path(first_frames(whole, frames), gen,
                                  fmt::format("{} Hz {} ch, {} frames", f.rate, f.channels, frames));
      }
    }
    expect_same_as_whole_path(whole, gen, fmt::format("{} Hz {} ch, whole clip", f.rate, f.channels));
  }
}

TEST(SpeechPreparation, NoiseAndAnEmptyRecordingToo) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
  AudioBuffer noise{std::vector<float>(2 * 48000 * 2), 48000, 2};
  for (auto& v : noise.samples) v = dist(gen);
  expect_same_as_whole_path(noise, gen, "noise");
  expect_same_as_whole_path({{}, 48000, 2}, gen, "empty");
}

TEST(SpeechPreparation, AFormatWithoutRateOrChannelsFailsAsTheResamplerDoes) {
  for (const auto& [rate, channels] : {std::pair<uint32_t, uint16_t>{0, 1}, {48000, 0}}) {
    SpeechPreparer prep(rate, channels, true);
    prep.push(std::vector<float>(100, 0.1f));
    prep.advance();
    EXPECT_EQ(prep.finish().error(), kestavion_audio::resample_to_16k_mono({{}, rate, channels}).error());
  }
}
