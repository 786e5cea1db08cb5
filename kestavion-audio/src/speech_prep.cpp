#include "kestavion_audio/speech_prep.hpp"

#include "kestavion_audio/resample.hpp"
#include "kestavion_audio/silence_trim.hpp"
#include "kestavion_audio/vad.hpp"
#include "kestavion_audio/wav.hpp"

#include <algorithm>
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
  // The chunks kept so far (each decided once the chunks within the margin after it are scored)
  // and the trim levels of their whole frames.
  std::vector<float> voiced;
  size_t decided = 0;
  std::vector<float> levels;
  std::string voiced_wav = std::string(kWavHeaderBytes, '\0');  // the kept chunks' WAV data

  void score() {
    if (!filter_speech) return;
    if (!scorer_tried) {
      scorer_tried = true;
      if (auto made = SpeechScorer::create()) scorer.emplace(std::move(*made));
    }
    if (scorer && !scorer->score(audio)) scorer.reset();
  }

  // Keeps or drops the chunks whose decision is final: all of them at the end, else those with the
  // whole margin after them scored. The decisions are those of surviving_chunks over the whole
  // recording, since no chunk later than the margin has a say.
  void decide(bool at_end) {
    if (!scorer) return;
    const auto& p = scorer->probabilities();
    const size_t final_up_to = at_end ? p.size() : (p.size() > kVadMarginChunks ? p.size() - kVadMarginChunks : 0);
    for (; decided < final_up_to; ++decided) {
      const size_t from = decided >= kVadMarginChunks ? decided - kVadMarginChunks : 0;
      const size_t to = std::min(p.size(), decided + kVadMarginChunks + 1);
      const bool keep = std::any_of(p.begin() + static_cast<std::ptrdiff_t>(from), p.begin() + static_cast<std::ptrdiff_t>(to),
                                    [](float v) { return v >= kVadThreshold; });
      if (!keep) continue;
      const std::span<const float> chunk(audio.data() + decided * kVadChunk, kVadChunk);
      voiced.insert(voiced.end(), chunk.begin(), chunk.end());
      append_wav_samples(voiced_wav, chunk);
    }
    for (size_t f = levels.size(); (f + 1) * kTrimFrame <= voiced.size(); ++f) {
      levels.push_back(trim_frame_level(std::span<const float>(voiced).subspan(f * kTrimFrame, kTrimFrame)));
    }
  }

  // Grows the recording's buffers ahead of the audio, so that the end, which adds only the tail,
  // never moves them: a move copies the whole recording into new pages after the release.
  void keep_room() {
    const auto ahead = [](auto& buffer, size_t room) {
      if (buffer.capacity() - buffer.size() < room) buffer.reserve(std::max(buffer.size() + room, 2 * buffer.capacity()));
    };
    ahead(audio, kRoomAhead);
    ahead(voiced, kRoomAhead);
    ahead(voiced_wav, 2 * kRoomAhead);
  }
  static constexpr size_t kRoomAhead = kSpeechSampleRate;  // one second of 16 kHz audio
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
  state_->decide(false);
  state_->keep_room();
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
    s.decide(true);
  }
  auto audio = finish_audio();
  if (!audio) return std::unexpected(audio.error());
  PreparedSpeech done{std::move(*audio), std::unexpected(SttError::other("")), {}};
  if (s.scorer) {
    done.voiced = AudioBuffer{std::move(s.voiced), kSpeechSampleRate, 1};
    done.voiced_levels = std::move(s.levels);
    done.voiced_wav = std::move(s.voiced_wav);
  } else {
    done.voiced = filter_speech_vad(done.captured);
    if (done.voiced) {
      for (size_t f = 0; (f + 1) * kTrimFrame <= done.voiced->samples.size(); ++f) {
        done.voiced_levels.push_back(
            trim_frame_level(std::span<const float>(done.voiced->samples).subspan(f * kTrimFrame, kTrimFrame)));
      }
      done.voiced_wav.assign(kWavHeaderBytes, '\0');
      append_wav_samples(done.voiced_wav, done.voiced->samples);
    }
  }
  return done;
}

}  // namespace kestavion_audio
