/*
 * Cuts the quiet start and end off 16 kHz mono audio by comparing frame levels with a threshold
 * derived from the recording itself. trim_silence measures the levels and passes them to
 * trim_silence_with_levels, which gets a sample range from trim_cut and copies it out; a caller
 * that already holds levels can start at either of those two. Pauses between voiced frames stay,
 * because the search runs inwards from both ends only.
 */
#include "kestavion_audio/silence_trim.hpp"

#include "kestavion_base/log.hpp"
#include "speech_format.hpp"

#include <algorithm>
#include <cmath>

namespace kestavion_audio {

namespace klog = kestavion_base::log;
using kestavion_base::SttError;

namespace {
constexpr std::string_view kTarget = "kestavion_audio::silence_trim";
}

// Root mean square, divided by kTrimFrame rather than the span's size, so a shorter span would
// read too quiet.
float trim_frame_level(std::span<const float> frame) {
  double sum = 0.0;
  for (const float v : frame) sum += static_cast<double>(v) * v;
  return static_cast<float>(std::sqrt(sum / kTrimFrame));
}

std::expected<AudioBuffer, SttError> trim_silence(const AudioBuffer& input) {
  if (auto bad = check_speech_format(input)) return std::unexpected(*bad);
  if (input.samples.size() < kTrimMinSamples) return input;
  // The division rounds down: samples after the last whole frame get no level.
  std::vector<float> levels(input.samples.size() / kTrimFrame);
  for (size_t f = 0; f < levels.size(); ++f) {
    levels[f] = trim_frame_level(std::span<const float>(input.samples).subspan(f * kTrimFrame, kTrimFrame));
  }
  return trim_silence_with_levels(input, levels);
}

namespace {

// What the trim keeps of `n` samples with these frame levels: all of them, or [begin, end) (an
// empty range when no frame is voiced). Logs the outcome.
TrimCut plan_cut(size_t n, std::span<const float> levels) {
  const size_t frames = levels.size();
  std::vector<float> sorted(levels.begin(), levels.end());
  std::sort(sorted.begin(), sorted.end());
  // At least one frame counts as quiet, which keeps the division below from being by zero;
  // `levels` itself must not be empty.
  const size_t quiet = std::max<size_t>(1, static_cast<size_t>(std::ceil(kTrimQuietShare * static_cast<float>(frames))));
  float quiet_sum = 0.0f;
  for (size_t k = 0; k < quiet; ++k) quiet_sum += sorted[k];
  const float noise_floor = quiet_sum / static_cast<float>(quiet);

  const float peak = sorted.back();
  float threshold = std::max(kTrimNoiseFactor * noise_floor, kTrimThresholdFloor);
  // In a loud recording the cap wins even over kTrimThresholdFloor, so a high noise floor cannot
  // push the threshold above a set share of the peak.
  if (peak > kTrimLoudLimit) threshold = std::min(threshold, kTrimCapFactor * peak);

  const auto voiced = [&](float level) { return level > threshold; };
  const auto first = std::find_if(levels.begin(), levels.end(), voiced);
  if (first == levels.end()) {
    klog::info(kTarget, "amplitude trim: no speech window above threshold - returning empty",
               {{"noise_floor", noise_floor}, {"threshold", threshold}, {"total_windows", frames}});
    // Leaves before the safety net, which would otherwise keep a wholly unvoiced recording.
    return {0, 0};
  }
  const size_t lead = static_cast<size_t>(first - levels.begin());
  const size_t trail = static_cast<size_t>(std::find_if(levels.rbegin(), levels.rend(), voiced) - levels.rbegin());

  const size_t removed = (lead + trail) * kTrimFrame;
  const float removed_ratio = static_cast<float>(removed) / static_cast<float>(n);
  if (removed_ratio > kTrimSafetyNet) {
    klog::warn(kTarget, "amplitude trim: would remove too much - keeping full audio (safety-net)",
               {{"noise_floor", noise_floor},
                {"threshold", threshold},
                {"removed_ratio", removed_ratio},
                {"removed_samples", removed}});
    return {0, n};
  }
  klog::info(kTarget, "amplitude trim done",
             {{"noise_floor", noise_floor},
              {"threshold", threshold},
              {"removed_start_ms", lead * kTrimFrameMs},
              {"removed_end_ms", trail * kTrimFrameMs},
              {"removed_ratio", removed_ratio}});
  // With 10 frames plus r spare samples, lead 3 and trail 2 give [3 * kTrimFrame, 8 * kTrimFrame +
  // r): the last voiced frame stays whole.
  return {lead * kTrimFrame, n - trail * kTrimFrame};
}

}  // namespace

// `levels` must hold one trim_frame_level per whole frame of this same input; that is not checked.
// Short input never reads them.
std::expected<TrimCut, SttError> trim_cut(const AudioBuffer& input, std::span<const float> levels) {
  if (auto bad = check_speech_format(input)) return std::unexpected(*bad);
  const size_t n = input.samples.size();
  if (n < kTrimMinSamples) return TrimCut{0, n};
  return plan_cut(n, levels);
}

std::expected<AudioBuffer, SttError> trim_silence_with_levels(const AudioBuffer& input, std::span<const float> levels) {
  const auto cut = trim_cut(input, levels);
  if (!cut) return std::unexpected(cut.error());
  if (cut->begin == 0 && cut->end == input.samples.size()) return input;
  const auto& x = input.samples;
  return AudioBuffer{{x.begin() + static_cast<std::ptrdiff_t>(cut->begin), x.begin() + static_cast<std::ptrdiff_t>(cut->end)},
                     kSpeechSampleRate,
                     1};
}

}  // namespace kestavion_audio
