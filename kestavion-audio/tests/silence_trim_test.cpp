/*
 * Runs trim_silence on hand-built buffers and checks both the audio that comes back and the log
 * record that explains it. Levels are set per frame of 480 samples, so noise floor, threshold and
 * cut lengths can be worked out on paper. Tests that read the log open a ScopedCapture before the
 * call, then take the figures from the record of the outcome, since the returned audio does not
 * show them.
 */
#include "kestavion_audio/silence_trim.hpp"

#include "kestavion_base/log.hpp"

#include <gtest/gtest.h>

namespace klog = kestavion_base::log;
using kestavion_audio::AudioBuffer;
using kestavion_audio::trim_silence;
using kestavion_base::SttError;

namespace {

// 30 ms at 16 kHz (480 / 16); the cuts expected below are whole multiples of it.
constexpr size_t kFrame = 480;
constexpr std::string_view kTarget = "kestavion_audio::silence_trim";

// Frames of constant absolute level (alternating sign), so each frame's level is exactly that value.
AudioBuffer frames(std::initializer_list<float> levels, size_t extra = 0, float extra_level = 0.0f) {
  AudioBuffer b{{}, 16000, 1};
  for (float level : levels) {
    for (size_t k = 0; k < kFrame; ++k) b.samples.push_back(k % 2 ? -level : level);
  }
  // These samples do not alternate in sign. The callers pass 100 of them, too few to form a frame
  // of their own.
  for (size_t k = 0; k < extra; ++k) b.samples.push_back(extra_level);
  return b;
}

// Gives the first record with this message from the trimmer's own target, or null, so callers
// assert before reading it. The pointer leads into the given vector, which must outlive it; the
// tests keep the records in a local for that.
const klog::Record* find(const std::vector<klog::Record>& records, std::string_view message) {
  for (const auto& r : records) {
    if (r.message == message && r.target == kTarget) return &r;
  }
  return nullptr;
}

}  // namespace

TEST(TrimSilence, RefusesAnythingButSixteenKilohertzMono) {
  EXPECT_EQ(trim_silence({std::vector<float>(960), 48000, 1}).error(),
            SttError::invalid_audio("expected 16 kHz mono, got 48000 Hz 1 ch"));
  EXPECT_EQ(trim_silence({std::vector<float>(960), 16000, 2}).error().display(),
            "invalid audio: expected 16 kHz mono, got 16000 Hz 2 ch");
}

TEST(TrimSilence, ShortInputComesBackUnchangedAndSilenceGivesEmpty) {
  klog::ScopedCapture cap;
  // 959 is one sample short of two frames: such input skips the analysis and logs nothing, while
  // the 960 samples further down count as two windows.
  const AudioBuffer short_input{std::vector<float>(959, 0.2f), 16000, 1};
  EXPECT_EQ(trim_silence(short_input).value(), short_input);
  EXPECT_TRUE(cap.records().empty());

  auto out = trim_silence({std::vector<float>(960, 0.0f), 16000, 1});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (AudioBuffer{{}, 16000, 1}));
  const auto records = cap.records();
  const auto* r = find(records, "amplitude trim: no speech window above threshold - returning empty");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->level, klog::Level::Info);
  EXPECT_EQ(r->field("noise_floor"), "0");
  // Three times a noise floor of 0 is 0, so the minimum of 0.005 takes over.
  EXPECT_EQ(r->field("threshold"), "0.005");
  EXPECT_EQ(r->field("total_windows"), "2");
}

TEST(TrimSilence, CutsQuietFramesAtBothEndsIncludingTheTailPastTheLastFrame) {
  klog::ScopedCapture cap;
  // 2 quiet, 6 loud, 1 quiet frames and 100 quiet samples after the last whole frame.
  const auto in = frames({0.001f, 0.001f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.001f}, 100, 0.001f);
  auto out = trim_silence(in);
  ASSERT_TRUE(out);
  // 4420 - 960 - 480 = 2980 samples. The end cut is one frame long and counted from the end of the
  // buffer, so 100 samples follow the six loud frames in the result.
  ASSERT_EQ(out->samples.size(), in.samples.size() - 2 * kFrame - kFrame);
  EXPECT_TRUE(std::equal(out->samples.begin(), out->samples.end(), in.samples.begin() + 2 * kFrame));
  const auto records = cap.records();
  const auto* r = find(records, "amplitude trim done");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->field("noise_floor"), "0.001");
  EXPECT_EQ(r->field("threshold"), "0.005");
  EXPECT_EQ(r->field("removed_start_ms"), "60");
  EXPECT_EQ(r->field("removed_end_ms"), "30");
  EXPECT_EQ(r->field("removed_ratio"), fmt::format("{}", 1440.0f / 4420.0f));

  // Without a trail the samples after the last whole frame stay.
  auto no_trail = trim_silence(frames({0.001f, 0.5f, 0.5f, 0.5f}, 100, 0.5f));
  ASSERT_TRUE(no_trail);
  EXPECT_EQ(no_trail->samples.size(), 3 * kFrame + 100);
}

TEST(TrimSilence, ThresholdIsCappedForLoudRecordingsAndFloorsAtTheMinimum) {
  struct Case {
    std::vector<float> levels;
    std::string threshold;
    std::string noise_floor;
  };
  // Noise floor over ceil(0.1 * n) frames; threshold = max(3 * floor, 0.005), capped at 0.3 * peak
  // when the peak is above 0.01.
  const Case cases[] = {
      {{0.1f, 0.1f, 0.2f, 0.2f, 0.2f, 0.2f, 0.1f, 0.1f}, "0.060000002", "0.1"},  // cap: 0.3 * 0.2
      {{0.002f, 0.008f, 0.008f, 0.008f, 0.008f, 0.002f, 0.002f}, "0.006", "0.002"},
      {{0.001f, 0.004f, 0.004f, 0.004f, 0.004f}, "0.005", "0.001"},
  };
  // Second case: 7 frames give a floor over one frame, 0.002, and 3 * 0.002 = 0.006. The peak of
  // 0.008 is below 0.01, so the cap, which would be 0.0024, does not apply.
  for (const auto& c : cases) {
    klog::ScopedCapture cap;
    AudioBuffer in{{}, 16000, 1};
    for (float level : c.levels) {
      for (size_t k = 0; k < kFrame; ++k) in.samples.push_back(level);
    }
    ASSERT_TRUE(trim_silence(in));
    const auto records = cap.records();
    ASSERT_FALSE(records.empty());
    // The last record is read whatever its message, because the outcomes differ: in the third case
    // the peak of 0.004 stays under 0.005 and no window counts as speech.
    EXPECT_EQ(records.back().field("threshold"), c.threshold) << records.back().message;
    EXPECT_EQ(records.back().field("noise_floor"), c.noise_floor);
  }
}

TEST(TrimSilence, SafetyNetKeepsEverythingWhenTooMuchWouldGo) {
  struct Case {
    AudioBuffer in;
    std::string removed_ratio;
    std::string removed_samples;
  };
  // In the second case seven frames in front and one behind would go, 8 * 480 = 3840 of 4800
  // samples, which is 0.8 and over the limit.
  const Case cases[] = {
      // Ten equal quiet frames with one loud frame in the middle: cutting would remove 10 of 11.
      {frames({0.002f, 0.002f, 0.002f, 0.002f, 0.002f, 0.5f, 0.002f, 0.002f, 0.002f, 0.002f, 0.002f}),
       fmt::format("{}", 4800.0f / 5280.0f), "4800"},
      // A loud part shorter than 30 % of the input.
      {frames({0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.3f, 0.3f, 0.0f}), "0.8", "3840"},
  };
  for (const auto& c : cases) {
    klog::ScopedCapture cap;
    auto out = trim_silence(c.in);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.in);
    const auto records = cap.records();
    const auto* r = find(records, "amplitude trim: would remove too much - keeping full audio (safety-net)");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->level, klog::Level::Warn);
    EXPECT_EQ(r->field("removed_ratio"), c.removed_ratio);
    EXPECT_EQ(r->field("removed_samples"), c.removed_samples);
    EXPECT_TRUE(r->field("noise_floor") && r->field("threshold"));
  }
  // Exactly 70 % is still cut.
  klog::ScopedCapture cap;
  // Seven of ten frames go, 3360 of 4800 samples. The safety net therefore acts only above 0.7,
  // not at it.
  auto out = trim_silence(frames({0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.3f, 0.3f, 0.3f}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->samples.size(), 3 * kFrame);
}
