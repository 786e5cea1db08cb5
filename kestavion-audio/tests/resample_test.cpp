/*
 * Checks the 16 kHz mono resampler in three ways: against fixed lengths and values, against ideal
 * sines and levels, and bit for bit against the slower reference implementation. The last also
 * covers Resampler16k, which takes a recording in pieces and must give the same samples as one
 * call over the whole.
 */
#include "kestavion_audio/resample.hpp"

#include "kestavion_testing/audio_fixtures.hpp"
#include "resample_reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

using kestavion_audio::AudioBuffer;
using kestavion_audio::resample_to_16k_mono;
using kestavion_base::SttError;

namespace {

// Counts n in frames and writes the same value to all channels, so folding to mono gives back the
// plain sine.
std::vector<float> sine(size_t n, double freq, uint32_t rate, uint16_t channels = 1) {
  std::vector<float> out;
  for (size_t i = 0; i < n; ++i) {
    const float v = static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * i / rate));
    for (uint16_t c = 0; c < channels; ++c) out.push_back(v);
  }
  return out;
}

size_t expected_length(size_t frames, uint32_t rate) {
  const double s = rate / 16000.0;
  // The interpolator holds back 129 frames plus the step rounded up. For 4800 frames at 48 kHz
  // that is 4800 - 129 - 3 = 4668, and 4668 / 3 = 1556 outputs. The signed type matters: short
  // inputs make the span negative, which means no output.
  const int64_t span = static_cast<int64_t>(frames) - 129 - static_cast<int64_t>(std::ceil(s));
  return span <= 0 ? 0 : static_cast<size_t>(std::ceil(span / s));
}

}  // namespace

TEST(Resample, SixteenKilohertzMonoComesBackUnchanged) {
  // Includes empty input and a value above 1.0, which must be neither rejected nor clipped.
  for (const auto& samples : {std::vector<float>{}, std::vector<float>{0.1f, -0.7f, 1.5f}}) {
    const AudioBuffer in{samples, 16000, 1};
    EXPECT_EQ(resample_to_16k_mono(in).value(), in);
  }
}

TEST(Resample, FoldsFramesToTheirMeanAndDropsAnIncompleteFrame) {
  // The rate is already 16 kHz, so only folding takes place and no frames are held back. Five
  // samples make two stereo frames, and the trailing 0.7 is dropped.
  auto out = resample_to_16k_mono({{0.2f, 0.4f, 1.0f, 0.0f, 0.7f}, 16000, 2});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->sample_rate, 16000u);
  EXPECT_EQ(out->channels, 1);
  ASSERT_EQ(out->samples.size(), 2u);
  EXPECT_FLOAT_EQ(out->samples[0], 0.3f);
  EXPECT_FLOAT_EQ(out->samples[1], 0.5f);

  auto three = resample_to_16k_mono({{0.3f, 0.6f, 0.9f}, 16000, 3});
  ASSERT_TRUE(three);
  ASSERT_EQ(three->samples.size(), 1u);
  EXPECT_FLOAT_EQ(three->samples[0], 0.6f);
}

TEST(Resample, OutputLengthFollowsTheInterpolatorsWindow) {
  struct Case {
    uint32_t rate;
    size_t frames;
    size_t expected;
  };
  // The short rows at 48 kHz sit on the edges: 132 frames give nothing, 133 give the first output,
  // and the second needs 3 more, so 135 still give one and 136 give two.
  const Case cases[] = {
      {48000, 4800, 1556}, {48000, 132, 0}, {48000, 133, 1}, {48000, 0, 0},  {48000, 135, 1},
      {48000, 136, 2},     {8000, 1000, 1740}, {44100, 44100, 15953}, {22050, 22050, 15905},
  };
  for (const auto& c : cases) {
    auto out = resample_to_16k_mono({std::vector<float>(c.frames, 0.1f), c.rate, 1});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->samples.size(), c.expected) << c.rate << " Hz, " << c.frames << " samples";
    EXPECT_EQ(out->samples.size(), expected_length(c.frames, c.rate)) << c.rate << " Hz, " << c.frames;
    EXPECT_EQ(out->sample_rate, 16000u);
    EXPECT_EQ(out->channels, 1);
  }
  // Stereo counts frames, not samples.
  EXPECT_EQ(resample_to_16k_mono({std::vector<float>(9600, 0.1f), 48000, 2})->samples.size(), 1556u);
}

TEST(Resample, OutputSampleKStandsForInputPositionWithoutDelay) {
  // A slow sine resampled: output k must match the sine at input position (k + 1) s - 1 + 1/160.
  for (const uint32_t rate : {48000u, 44100u, 8000u, 96000u}) {
    const double freq = 150.0;
    const size_t frames = rate;  // one second
    auto out = resample_to_16k_mono({sine(frames, freq, rate, 2), rate, 2});
    ASSERT_TRUE(out);
    const double s = rate / 16000.0;
    double worst = 0.0;
    // Outputs near the start weigh in the silence before the signal and do not follow the sine.
    // Adding 200 to k, instead of subtracting it from the unsigned size, avoids wrapping on a
    // short result.
    for (size_t k = 200; k + 200 < out->samples.size(); ++k) {
      // Output k uses t = -128 + (k + 1) s, and the filter's peak lies 127 + 1/160 samples after
      // t. At 48 kHz, output 0 stands for input position 2 + 1/160.
      const double pos = (k + 1) * s - 1.0 + 1.0 / 160.0;
      const double want = std::sin(2.0 * std::numbers::pi * freq * pos / rate);
      worst = std::max(worst, std::abs(out->samples[k] - want));
    }
    EXPECT_LT(worst, 1e-5) << rate << " Hz";  // a 1/160-sample shift would be 1e-4
  }
}

TEST(Resample, ConstantSignalKeepsUnityGainAndHighTonesAreRemoved) {
  auto dc = resample_to_16k_mono({std::vector<float>(48000, 0.5f), 48000, 1});
  ASSERT_TRUE(dc);
  // From output 100 on, the 256-sample window lies wholly inside the signal: at 48 kHz it starts
  // at -128 + 101 * 3 = 175.
  for (size_t k = 100; k < dc->samples.size(); ++k) ASSERT_NEAR(dc->samples[k], 0.5f, 1e-4) << k;

  // 10 kHz lies above the output's Nyquist frequency: it must not fold back into the result.
  auto high = resample_to_16k_mono({sine(48000, 10000.0, 48000), 48000, 1});
  ASSERT_TRUE(high);
  double energy = 0.0;
  for (size_t k = 200; k + 200 < high->samples.size(); ++k) energy += high->samples[k] * high->samples[k];
  // The loop above skips 200 outputs at either end, hence the 400.
  EXPECT_LT(std::sqrt(energy / (high->samples.size() - 400)), 1e-3);
}

TEST(Resample, RateOrChannelCountZeroIsInvalidAudio) {
  EXPECT_EQ(resample_to_16k_mono({{0.1f}, 0, 1}).error(),
            SttError::invalid_audio("resampler setup: sample rate must be positive, got 0"));
  EXPECT_EQ(resample_to_16k_mono({{0.1f}, 48000, 0}).error(), SttError::invalid_audio("channel count is 0"));
  // An empty 16 kHz input needs no resampling, yet a channel count of 0 must still be refused.
  EXPECT_EQ(resample_to_16k_mono({{}, 16000, 0}).error().kind, SttError::Kind::InvalidAudio);
}

namespace {

// Same length and the same bits in every sample (a plain == would let -0.0 pass for 0.0).
::testing::AssertionResult same_bits(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << "length " << got.size() << " instead of " << want.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    // Comparing bytes also accepts equal NaN patterns, which == would reject. The first differing
    // sample is reported and the rest are not looked at.
    if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0) {
      return ::testing::AssertionFailure() << "sample " << i << ": " << got[i] << " instead of " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// The seed fixes the sequence, so a failing case can be repeated. Random values leave no symmetry
// that could hide a swapped tap or sample.
std::vector<float> noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> out(n);
  for (auto& v : out) v = dist(gen);
  return out;
}

}  // namespace

// Four outputs share each filter load now; every output must still be the one the one-at-a-time
// resampler computed, bit for bit, at the rates microphones deliver and with odd lengths.
TEST(Resample, GroupedOutputsEqualTheOneAtATimeResamplerBitForBit) {
  for (const uint32_t rate : {44100u, 48000u, 96000u, 22050u, 32000u, 8000u}) {
    for (const uint16_t channels : {uint16_t{1}, uint16_t{2}}) {
      // The smallest length gives no output at 96 kHz, one at 48 kHz and six at 8 kHz, so results
      // shorter than a group of four and with a remainder both occur. The other lengths cover long
      // runs.
      for (const size_t frames : {size_t{133}, size_t{1000}, size_t{rate / 3 + 7}, size_t{2 * rate + 1}}) {
        const auto in = noise(frames * channels, rate + frames + channels);
        auto out = resample_to_16k_mono({in, rate, channels});
        ASSERT_TRUE(out);
        EXPECT_TRUE(same_bits(out->samples, resample_reference::resample(in, rate, channels)))
            << rate << " Hz, " << channels << " ch, " << frames << " frames";
      }
    }
  }
  for (const uint32_t rate : {44100u, 48000u, 96000u}) {
    // Speech with silence around it adds long quiet stretches to the comparison, which the noise
    // above does not have.
    for (const uint16_t channels : {uint16_t{1}, uint16_t{2}}) {
      auto clip = kestavion_testing::audio::speech_clip(
          {.sample_rate = rate, .channels = channels, .lead_silence_s = 0.3, .trail_silence_s = 0.3});
      ASSERT_TRUE(clip) << clip.error();
      auto out = resample_to_16k_mono({clip->samples, rate, channels});
      ASSERT_TRUE(out);
      EXPECT_TRUE(same_bits(out->samples, resample_reference::resample(clip->samples, rate, channels)))
          << "speech at " << rate << " Hz, " << channels << " ch";
    }
  }
}

// Pieces of any size, produced at any moment, give the same samples as the whole recording.
TEST(Resample, PieceByPieceEqualsTheWholeRecordingBitForBit) {
  std::mt19937 gen(7);
  // 16000 is included because no interpolation is needed there, and pieces must still join without
  // a gap.
  for (const uint32_t rate : {44100u, 48000u, 16000u}) {
    const auto in = noise(3 * rate + 17, rate);
    const auto whole = resample_to_16k_mono({in, rate, 1}).value().samples;
    for (const size_t max_piece : {size_t{1}, size_t{160}, size_t{4801}, size_t{100000}}) {
      auto r = kestavion_audio::Resampler16k::create(rate);
      ASSERT_TRUE(r);
      std::vector<float> out;
      size_t at = 0;
      while (at < in.size()) {
        // The remaining length caps the piece, so the last one ends exactly at the end of the
        // input. With a maximum of 1, samples arrive singly.
        const size_t n = std::min(in.size() - at, std::uniform_int_distribution<size_t>(1, max_piece)(gen));
        r->push({in.data() + at, n});
        at += n;
        // Producing after only about a third of the pushes lets varying amounts of input pile up.
        // Output is appended to the same vector across calls.
        if (gen() % 3 == 0) r->produce(out);
      }
      // Needed for the input pushed since the last random call; without it the result could end
      // too early.
      r->produce(out);
      EXPECT_TRUE(same_bits(out, whole)) << rate << " Hz, pieces up to " << max_piece;
    }
  }
}
