#pragma once
// Voice-activity filter: keeps the 32 ms chunks of 16 kHz mono speech that a voice-activity model
// (an ONNX graph built into the program, run on onnxruntime) labels as speech, with a margin of
// three chunks on both sides of every speech run.
//
// The onnxruntime library is loaded on first use from KESTAVION_ONNXRUNTIME_LIB when that variable
// is set, else from the path configured at build time, with its usage events off (see
// keep_onnxruntime_offline). One model session serves the whole process.
#include "kestavion_audio/audio_buffer.hpp"
#include "kestavion_base/stt_error.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace kestavion_audio {

inline constexpr size_t kVadChunk = 512;         // samples per chunk (32 ms)
inline constexpr float kVadThreshold = 0.5f;     // speech when the probability is at least this
inline constexpr size_t kVadMarginChunks = 3;    // kept on each side of every speech chunk
inline constexpr size_t kVadStateSize = 2 * 128;  // model state, shape 2 x 1 x 128

// Input must be 16 kHz mono (InvalidAudio otherwise). Returns the surviving chunks in order, empty
// when there is no speech or less than one chunk. A model that cannot be loaded gives ModelLoad
// (a later call tries again); a failing model run gives Inference.
std::expected<AudioBuffer, kestavion_base::SttError> filter_speech_vad(const AudioBuffer& input);

// For each chunk: whether it survives given the chunks' speech probabilities.
std::vector<bool> surviving_chunks(std::span<const float> probabilities);

// The surviving chunks of 16 kHz mono `input` given one probability per whole chunk, in order.
AudioBuffer keep_speech_chunks(const AudioBuffer& input, std::span<const float> probabilities);

// The model run chunk by chunk as the 16 kHz audio of a recording arrives. It feeds the model the
// same chunks with the same carried state as filter_speech_vad does over the whole recording, so
// its probabilities, and the audio kept with them, are the same bit for bit.
class SpeechScorer {
 public:
  // Obtains the process's model session (ModelLoad "VAD init failed: {}" when it cannot be made; a
  // later call tries again) and starts a detector with a zero state.
  static std::expected<SpeechScorer, kestavion_base::SttError> create();

  SpeechScorer(SpeechScorer&&) noexcept;
  SpeechScorer& operator=(SpeechScorer&&) noexcept;
  ~SpeechScorer();

  // Scores the whole chunks of `samples` (the audio so far, from its first sample) that are not
  // scored yet. A failing run (Inference) leaves the scorer unusable.
  std::expected<void, kestavion_base::SttError> score(std::span<const float> samples);
  const std::vector<float>& probabilities() const;

 private:
  struct State;
  explicit SpeechScorer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Loads onnxruntime, makes the model session and runs it once on silence, so that the first
// recording finds everything ready. Fails like SpeechScorer::create.
std::expected<void, kestavion_base::SttError> prepare_vad();

// onnxruntime's Linux build would collect usage events, with a device identifier, and send them to
// its maker's collector from a thread of its own that wakes every few seconds; its variable
// ORT_DISABLE_TELEMETRY keeps that thread from starting (unless the variable is set already). The
// library is loaded only after this; the program calls it first thing, while it has one thread
// (loading the library calls it too, for processes that did not).
void keep_onnxruntime_offline();

// Model sessions made so far in this process: 0, or 1 once one exists (for tests).
uint64_t vad_sessions_created();

// The filter with any chunk scorer in place of the model: called once per whole chunk, in order,
// with its 512 samples; an error ends the call with that error.
using ChunkScorer = std::function<std::expected<float, kestavion_base::SttError>(std::span<const float>)>;
std::expected<AudioBuffer, kestavion_base::SttError> filter_speech_with(const AudioBuffer& input,
                                                                        const ChunkScorer& score);

}  // namespace kestavion_audio
