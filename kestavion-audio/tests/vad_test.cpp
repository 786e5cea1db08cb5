/*
 * Checks the speech filter in layers. surviving_chunks is given plain probabilities,
 * filter_speech_with gets a lambda in place of the model, and filter_speech_vad and SpeechScorer
 * run the real one. The path is the same throughout: audio is split into chunks of 512 samples,
 * each chunk gets a score, scores turn into keep flags with margins, and the kept chunks are
 * joined in order. A wrong margin thus shows up in the first tests without any model involved.
 */
#include "kestavion_audio/vad.hpp"

#include "kestavion_testing/audio_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

using kestavion_audio::AudioBuffer;
using kestavion_audio::filter_speech_vad;
using kestavion_audio::filter_speech_with;
using kestavion_audio::kVadChunk;
using kestavion_audio::surviving_chunks;
using kestavion_base::SttError;
namespace fixtures = kestavion_testing::audio;

namespace {

// Chunks not listed get 0.1, well under the threshold of 0.5, so only the listed ones can count as
// speech.
std::vector<float> probabilities(size_t n, std::initializer_list<size_t> speech, float speech_p = 0.9f) {
  std::vector<float> p(n, 0.1f);
  for (size_t i : speech) p[i] = speech_p;
  return p;
}

// Turns the flags into chunk numbers, so a failed comparison prints which chunks were kept.
std::vector<size_t> kept(const std::vector<bool>& keep) {
  std::vector<size_t> out;
  for (size_t i = 0; i < keep.size(); ++i) {
    if (keep[i]) out.push_back(i);
  }
  return out;
}

// Both ends are included: range(7, 13) is seven chunks.
std::vector<size_t> range(size_t from, size_t to) {
  std::vector<size_t> out;
  for (size_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

double energy(const std::vector<float>& x) {
  double e = 0.0;
  for (float v : x) e += static_cast<double>(v) * v;
  return e;
}

}  // namespace

TEST(VadMargins, SpeechChunksKeepThreeChunksOnEachSide) {
  struct Case {
    const char* what;
    std::vector<float> p;
    std::vector<size_t> expected;
  };
  // With speech at 2 and 9 the margins cover 0 to 5 and 6 to 12, which touch, so nothing is lost.
  // Moving the second to 10 makes its margin start at 7, and chunk 6 falls out.
  const Case cases[] = {
      {"single speech chunk", probabilities(20, {10}), range(7, 13)},
      {"gap of six survives whole", probabilities(20, {2, 9}), range(0, 12)},
      {"gap of seven loses its middle", probabilities(20, {2, 10}),
       [] { auto v = range(0, 5); auto w = range(7, 13); v.insert(v.end(), w.begin(), w.end()); return v; }()},
      {"margin clipped at both ends", probabilities(5, {0, 4}), range(0, 4)},
      {"threshold is inclusive", probabilities(8, {4}, 0.5f), range(1, 7)},
      {"just below the threshold", probabilities(8, {4}, 0.49999f), {}},
      {"no chunks", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kept(surviving_chunks(c.p)), c.expected) << c.what;
}

TEST(VadFilter, OnlyWholeChunksReachTheScorerAndTheOutput) {
  // 1000 samples hold one whole chunk of 512; the other 488 are neither scored nor returned.
  AudioBuffer in{std::vector<float>(1000), 16000, 1};
  for (size_t i = 0; i < in.samples.size(); ++i) in.samples[i] = static_cast<float>(i);
  size_t calls = 0;
  auto out = filter_speech_with(in, [&](std::span<const float> chunk) -> std::expected<float, SttError> {
    EXPECT_EQ(chunk.size(), kVadChunk);
    // The samples count upwards, so the first value of a chunk tells where it was taken from.
    EXPECT_EQ(chunk[0], static_cast<float>(calls * kVadChunk));
    ++calls;
    return 0.9f;
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(out->samples, std::vector<float>(in.samples.begin(), in.samples.begin() + 512));
  EXPECT_EQ(out->sample_rate, 16000u);
  EXPECT_EQ(out->channels, 1);

  // Chunk 10 of 20 is speech: chunks 7 to 13 come back, in order.
  AudioBuffer twenty{std::vector<float>(20 * kVadChunk), 16000, 1};
  // The integer division writes the chunk's own number into all its samples. The scorer below
  // recognises chunk 10 by it, and the output shows which chunks came back.
  for (size_t i = 0; i < twenty.samples.size(); ++i) twenty.samples[i] = static_cast<float>(i / kVadChunk);
  auto picked = filter_speech_with(twenty, [](std::span<const float> c) -> std::expected<float, SttError> {
    return c[0] == 10.0f ? 0.97f : 0.02f;
  });
  ASSERT_TRUE(picked);
  ASSERT_EQ(picked->samples.size(), 7 * kVadChunk);
  for (size_t k = 0; k < 7; ++k) EXPECT_EQ(picked->samples[k * kVadChunk], static_cast<float>(7 + k));
}

TEST(VadFilter, AFailingChunkEndsTheCallWithItsError) {
  size_t calls = 0;
  auto out = filter_speech_with({std::vector<float>(5 * kVadChunk), 16000, 1},
                                [&](std::span<const float>) -> std::expected<float, SttError> {
                                  if (++calls == 2) return std::unexpected(SttError::inference("VAD chunk 1: boom"));
                                  return 0.9f;
                                });
  EXPECT_EQ(out.error(), SttError::inference("VAD chunk 1: boom"));
  // The remaining three of the five chunks are not scored once one has failed.
  EXPECT_EQ(calls, 2u);
}

TEST(VadFilter, RefusesAnythingButSixteenKilohertzMono) {
  EXPECT_EQ(filter_speech_vad({std::vector<float>(2048), 48000, 1}).error(),
            SttError::invalid_audio("expected 16 kHz mono, got 48000 Hz 1 ch"));
  EXPECT_EQ(filter_speech_vad({std::vector<float>(2048), 16000, 2}).error(),
            SttError::invalid_audio("expected 16 kHz mono, got 16000 Hz 2 ch"));
}

TEST(VadModel, SilenceAndShortInputGiveEmptyBuffers) {
  // 0 and 511 samples hold no whole chunk. 32000 hold 62, which the model has to score as silence.
  for (size_t n : {size_t{0}, size_t{511}, size_t{32000}}) {
    auto out = filter_speech_vad({std::vector<float>(n), 16000, 1});
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, (AudioBuffer{{}, 16000, 1})) << n;
  }
}

TEST(VadModel, KeepsTheSpeechOfARecordingAndDropsTheSilenceAroundIt) {
  auto clip = fixtures::speech_clip({.sample_rate = 16000, .channels = 1, .lead_silence_s = 2.0, .trail_silence_s = 2.0});
  ASSERT_TRUE(clip) << clip.error();
  const AudioBuffer in{clip->samples, 16000, 1};

  // Where the voice actually is (espeak-ng adds a little silence of its own).
  size_t first = 0, last = 0;
  // A first of 0 means not found yet, which works because the clip opens with silence. The 0.01
  // limit skips faint noise.
  for (size_t i = 0; i < in.samples.size(); ++i) {
    if (std::abs(in.samples[i]) > 0.01f) {
      if (first == 0) first = i;
      last = i;
    }
  }
  ASSERT_GT(first, 31000u);
  // At least a second of voice must lie between the edges, or the size limits below would say
  // little.
  ASSERT_GT(last, first + 16000);

  auto out = filter_speech_vad(in);
  ASSERT_TRUE(out) << out.error().display();
  // The output is made of whole chunks only.
  EXPECT_EQ(out->samples.size() % kVadChunk, 0u);
  // The speech stays: nearly all of the recording's energy is in the result.
  EXPECT_GT(energy(out->samples), 0.99 * energy(in.samples));
  // The silence goes: at most the voiced stretch plus the margins (and the chunks the edges fall in).
  EXPECT_LE(out->samples.size(), (last - first) + 2 * 4 * kVadChunk);
  // Of the 4 s of added silence at least 3 s, 48000 samples, must be gone.
  EXPECT_LT(out->samples.size(), in.samples.size() - 3 * 16000);

  // Each call starts from a fresh state: the same input gives the same output.
  auto again = filter_speech_vad(in);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->samples, out->samples);
}

TEST(VadModel, ScoresTheSameAfterThePrewarmHandedBackItsSetUpPages) {
  auto clip = fixtures::speech_clip({.sample_rate = 16000, .channels = 1, .lead_silence_s = 0.5, .trail_silence_s = 0.5});
  ASSERT_TRUE(clip) << clip.error();
  // Makes a new scorer on each call, so no state carries over from one run to the next.
  const auto scores = [&] {
    auto scorer = kestavion_audio::SpeechScorer::create();
    EXPECT_TRUE(scorer) << scorer.error().display();
    EXPECT_TRUE(scorer->score(clip->samples));
    return scorer->probabilities();
  };
  const std::vector<float> before = scores();
  // Keeps the final comparison from passing on two empty or very short lists.
  ASSERT_GT(before.size(), 30u);

  auto ready = kestavion_audio::prepare_vad();
  ASSERT_TRUE(ready) << ready.error().display();
  // Compared exactly, without tolerance. The first scores must be taken before prepare_vad runs,
  // or there would be nothing to compare with.
  EXPECT_EQ(scores(), before);
}
