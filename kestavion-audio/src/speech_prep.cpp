#include "kestavion_audio/speech_prep.hpp"

#include "kestavion_audio/resample.hpp"
#include "kestavion_audio/vad.hpp"

#include <optional>
#include <vector>

namespace kestavion_audio {

using kestavion_base::SttError;

struct SpeechPreparer::State {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  bool filter_speech = false;
  std::expected<Resampler16k, SttError> resampler = std::unexpected(SttError::other(""));
  std::vector<float> audio;  // the 16 kHz mono recording so far
  // The scorer while it works; empty before the first advance and after a failure, which the end
  // then leaves to the whole-recording filter.
  std::optional<SpeechScorer> scorer;
  bool scorer_tried = false;

  void score() {
    if (!filter_speech) return;
    if (!scorer_tried) {
      scorer_tried = true;
      if (auto made = SpeechScorer::create()) scorer.emplace(std::move(*made));
    }
    if (scorer && !scorer->score(audio)) scorer.reset();
  }
};

SpeechPreparer::SpeechPreparer(uint32_t sample_rate, uint16_t channels, bool filter_speech)
    : state_(std::make_unique<State>()) {
  state_->sample_rate = sample_rate;
  state_->channels = channels;
  state_->filter_speech = filter_speech;
  if (channels != 0) state_->resampler = Resampler16k::create(sample_rate);
}

SpeechPreparer::SpeechPreparer(SpeechPreparer&&) noexcept = default;
SpeechPreparer& SpeechPreparer::operator=(SpeechPreparer&&) noexcept = default;
SpeechPreparer::~SpeechPreparer() = default;

void SpeechPreparer::push(std::span<const float> mono) {
  if (state_->resampler) state_->resampler->push(mono);
}

void SpeechPreparer::advance() {
  if (!state_->resampler) return;
  state_->resampler->produce(state_->audio);
  state_->score();
}

std::expected<AudioBuffer, SttError> SpeechPreparer::finish_audio() {
  State& s = *state_;
  if (!s.resampler) {
    // The same refusal as for the whole recording.
    auto refused = resample_to_16k_mono({{}, s.sample_rate, s.channels});
    return std::unexpected(refused ? SttError::invalid_audio("unsupported recording format") : refused.error());
  }
  s.resampler->produce(s.audio);
  return AudioBuffer{std::move(s.audio), kSpeechSampleRate, 1};
}

std::expected<PreparedSpeech, SttError> SpeechPreparer::finish() {
  State& s = *state_;
  if (s.resampler) {
    s.resampler->produce(s.audio);
    s.score();
  }
  auto audio = finish_audio();
  if (!audio) return std::unexpected(audio.error());
  PreparedSpeech done{std::move(*audio), std::unexpected(SttError::other(""))};
  if (s.scorer) {
    done.voiced = keep_speech_chunks(done.captured, s.scorer->probabilities());
  } else {
    done.voiced = filter_speech_vad(done.captured);
  }
  return done;
}

}  // namespace kestavion_audio
