#pragma once
// Speech preparation while a recording arrives: the audio is resampled to 16 kHz as it comes in
// and, when asked, every whole 512-sample chunk is scored by the voice-activity model as soon as it
// is complete; a chunk whose neighbours are scored is kept or dropped at once, and the amplitude
// trim's frame levels and the WAV data of the kept audio are worked out as it grows. At the end of
// the recording only its tail is left to do.
//
// The results are bit for bit those of the whole-recording path: the 16 kHz audio equals
// resample_to_16k_mono of the recording, the speech equals filter_speech_vad of that audio (the
// model sees the same chunks with the same carried state). Should the model fail while recording,
// the end falls back to filter_speech_vad over the whole audio, which reports (or recovers from)
// the failure exactly as it always did.
//
//   SpeechPreparer prep(48000, 2, true);
//   prep.push(mono_48k_piece);   // folded to mono already (fold_frames_to_mono)
//   prep.advance();              // now and then, on a worker thread
//   auto done = prep.finish();   // done->captured, done->voiced
#include "kestavion_audio/audio_buffer.hpp"
#include "kestavion_base/stt_error.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kestavion_audio {

// A finished recording: its 16 kHz mono audio and the part of it the voice-activity filter keeps.
struct PreparedSpeech {
  AudioBuffer captured;                                         // as stop_capture returns it
  std::expected<AudioBuffer, kestavion_base::SttError> voiced;  // as filter_speech_vad(captured) returns it
  // With voiced audio: the trim levels of its whole frames (see trim_silence_with_levels) and
  // its WAV data after kWavHeaderBytes bytes of room, from which cut_wav makes the file of any
  // part of it.
  std::vector<float> voiced_levels;
  std::string voiced_wav;
};

// One recording's preparation. Not thread-safe: one thread at a time feeds and finishes it.
class SpeechPreparer {
 public:
  // The recording's format; the samples pushed are its frames folded to mono. With
  // `filter_speech` the model scores chunks as they complete.
  SpeechPreparer(uint32_t sample_rate, uint16_t channels, bool filter_speech);
  SpeechPreparer(SpeechPreparer&&) noexcept;
  SpeechPreparer& operator=(SpeechPreparer&&) noexcept;
  ~SpeechPreparer();

  // Mono samples at the recording's rate, in order.
  void push(std::span<const float> mono);
  // Resamples what has arrived and scores the chunks that became whole. The model session is
  // obtained on the first call.
  void advance();

  // Ends the preparation: the 16 kHz mono recording (InvalidAudio for a rate or channel count of
  // 0, as resample_to_16k_mono reports it).
  std::expected<AudioBuffer, kestavion_base::SttError> finish_audio();
  // The same, with the voice-activity filter's result.
  std::expected<PreparedSpeech, kestavion_base::SttError> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestavion_audio
