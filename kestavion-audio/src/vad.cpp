#include "kestavion_audio/vad.hpp"

#include "kestavion_base/memory.hpp"
#include "kestavion_platform/env.hpp"
#include "onnx_api.hpp"
#include "speech_format.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#ifndef KESTAVION_ONNXRUNTIME_LIB_DEFAULT
#define KESTAVION_ONNXRUNTIME_LIB_DEFAULT "libonnxruntime.so.1"
#endif

// The model bytes, placed in the program at build time (vad_model_data.cpp in the build folder).
extern "C" const unsigned char kestavion_vad_model_begin[];
extern "C" const unsigned char kestavion_vad_model_end[];

// onnxruntime keeps one small allocation of its environment until exit; leak checkers should not
// report it.
extern "C" [[gnu::weak, gnu::used]] const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so.1\n";
}

namespace kestavion_audio {

using kestavion_base::SttError;

namespace {

constexpr int64_t kModelRate = kSpeechSampleRate;

// The process-wide model session. Never released: it lives until the process ends.
struct VadModel {
  onnx::Api api;
  onnx::Session* session = nullptr;
  onnx::MemoryInfo* memory = nullptr;
};

std::string library_path() {
  if (auto v = kestavion_platform::env::override_value("KESTAVION_ONNXRUNTIME_LIB")) return *v;
  return KESTAVION_ONNXRUNTIME_LIB_DEFAULT;
}

std::expected<const VadModel*, std::string> create_model() {
  keep_onnxruntime_offline();
  auto api = onnx::Api::load(library_path());
  if (!api) return std::unexpected(api.error());

  static onnx::Env* env = nullptr;  // one environment per process, kept once made
  if (!env) {
    auto e = api->create_env(onnx::kLoggingWarning, "kestavion");
    if (!e) return std::unexpected(e.error());
    env = *e;
  }
  auto options = api->create_session_options();
  if (!options) return std::unexpected(options.error());
  std::unique_ptr<onnx::SessionOptions, std::function<void(onnx::SessionOptions*)>> opts(
      *options, [&](onnx::SessionOptions* o) { api->release_session_options(o); });
  if (auto ok = api->set_graph_optimization_level(opts.get(), onnx::kGraphOptimizationAll); !ok)
    return std::unexpected(ok.error());
  if (auto ok = api->set_intra_op_threads(opts.get(), 1); !ok) return std::unexpected(ok.error());
  if (auto ok = api->set_inter_op_threads(opts.get(), 1); !ok) return std::unexpected(ok.error());

  const size_t size = static_cast<size_t>(kestavion_vad_model_end - kestavion_vad_model_begin);
  auto session = api->create_session_from_array(env, kestavion_vad_model_begin, size, opts.get());
  if (!session) return std::unexpected(session.error());
  auto memory = api->create_cpu_memory_info(onnx::kAllocatorArena, onnx::kMemTypeDefault);
  if (!memory) {
    api->release_session(*session);
    return std::unexpected(memory.error());
  }
  return new VadModel{*api, *session, *memory};
}

std::atomic<uint64_t> sessions_created{0};

// Made on the first call that succeeds; a failed attempt leaves it empty for the next call.
std::expected<const VadModel*, std::string> model() {
  static std::mutex mutex;
  static const VadModel* instance = nullptr;
  std::lock_guard lock(mutex);
  if (!instance) {
    auto made = create_model();
    if (!made) return made;
    instance = *made;
    sessions_created.fetch_add(1, std::memory_order_relaxed);
  }
  return instance;
}

// One call's detector. Its five tensors wrap buffers owned here and are made once per call: the
// chunk is copied into the input before each run, and the model writes its probability and next
// state straight into the output buffers, so a run allocates nothing on our side. The state starts
// at zero and carries from chunk to chunk.
class Detector {
 public:
  static std::expected<std::unique_ptr<Detector>, std::string> create(const VadModel& m) {
    std::unique_ptr<Detector> d(new Detector(m));
    const int64_t input_shape[] = {1, static_cast<int64_t>(kVadChunk)};
    const int64_t state_shape[] = {2, 1, 128};
    const int64_t prob_shape[] = {1, 1};
    const auto wrap = [&](onnx::Value*& slot, void* data, size_t bytes, const int64_t* shape, size_t rank,
                          int type) -> std::expected<void, std::string> {
      auto v = m.api.create_tensor(m.memory, data, bytes, shape, rank, type);
      if (!v) return std::unexpected(v.error());
      slot = *v;
      return {};
    };
    std::expected<void, std::string> ok;
    if (!(ok = wrap(d->inputs_[0], d->input_.data(), sizeof(float) * kVadChunk, input_shape, 2, onnx::kElementFloat)) ||
        !(ok = wrap(d->inputs_[1], d->state_.data(), sizeof(float) * kVadStateSize, state_shape, 3,
                    onnx::kElementFloat)) ||
        !(ok = wrap(d->inputs_[2], &d->sr_, sizeof(int64_t), nullptr, 0, onnx::kElementInt64)) ||
        !(ok = wrap(d->outputs_[0], &d->prob_, sizeof(float), prob_shape, 2, onnx::kElementFloat)) ||
        !(ok = wrap(d->outputs_[1], d->next_state_.data(), sizeof(float) * kVadStateSize, state_shape, 3,
                    onnx::kElementFloat))) {
      return std::unexpected(ok.error());
    }
    return d;
  }

  ~Detector() {
    for (auto* v : inputs_) m_.api.release_value(v);
    for (auto* v : outputs_) m_.api.release_value(v);
  }
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  std::expected<float, SttError> score(std::span<const float> chunk) {
    const size_t index = chunks_++;
    std::copy(chunk.begin(), chunk.end(), input_.begin());
    static constexpr const char* kInputs[] = {"input", "state", "sr"};
    static constexpr const char* kOutputs[] = {"output", "stateN"};
    const onnx::Value* const in[] = {inputs_[0], inputs_[1], inputs_[2]};
    // The output values are ours; the runtime fills their buffers (and fails on a shape that does not fit).
    onnx::Value* out[] = {outputs_[0], outputs_[1]};
    if (auto ran = m_.api.run(m_.session, kInputs, in, 3, kOutputs, 2, out); !ran) {
      return std::unexpected(SttError::inference(fmt::format("VAD chunk {}: {}", index, ran.error())));
    }
    state_ = next_state_;
    return prob_;
  }

 private:
  explicit Detector(const VadModel& m) : m_(m) {}

  const VadModel& m_;
  std::array<float, kVadChunk> input_{};
  std::array<float, kVadStateSize> state_{};
  int64_t sr_ = kModelRate;
  float prob_ = 0.0f;
  std::array<float, kVadStateSize> next_state_{};
  std::array<onnx::Value*, 3> inputs_{nullptr, nullptr, nullptr};
  std::array<onnx::Value*, 2> outputs_{nullptr, nullptr};
  size_t chunks_ = 0;
};

}  // namespace

void keep_onnxruntime_offline() {
  // Not replaced when set: someone who sets it knows what they want. (setenv is only safe while no
  // other thread reads the environment, hence the early call in the program.)
  if (!std::getenv("ORT_DISABLE_TELEMETRY")) ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
}

std::vector<bool> surviving_chunks(std::span<const float> probabilities) {
  const size_t n = probabilities.size();
  std::vector<bool> keep(n, false);
  for (size_t i = 0; i < n; ++i) {
    if (probabilities[i] < kVadThreshold) continue;
    const size_t from = i >= kVadMarginChunks ? i - kVadMarginChunks : 0;
    const size_t to = std::min(n, i + kVadMarginChunks + 1);
    std::fill(keep.begin() + static_cast<std::ptrdiff_t>(from), keep.begin() + static_cast<std::ptrdiff_t>(to), true);
  }
  return keep;
}

AudioBuffer keep_speech_chunks(const AudioBuffer& input, std::span<const float> probabilities) {
  const auto keep = surviving_chunks(probabilities);
  AudioBuffer out{{}, kSpeechSampleRate, 1};
  out.samples.reserve(static_cast<size_t>(std::count(keep.begin(), keep.end(), true)) * kVadChunk);
  for (size_t c = 0; c < keep.size(); ++c) {
    if (!keep[c]) continue;
    const auto begin = input.samples.begin() + static_cast<std::ptrdiff_t>(c * kVadChunk);
    out.samples.insert(out.samples.end(), begin, begin + static_cast<std::ptrdiff_t>(kVadChunk));
  }
  return out;
}

std::expected<AudioBuffer, SttError> filter_speech_with(const AudioBuffer& input, const ChunkScorer& score) {
  if (auto bad = check_speech_format(input)) return std::unexpected(*bad);
  const size_t chunks = input.samples.size() / kVadChunk;
  std::vector<float> probabilities;
  probabilities.reserve(chunks);
  for (size_t c = 0; c < chunks; ++c) {
    auto p = score(std::span<const float>(input.samples.data() + c * kVadChunk, kVadChunk));
    if (!p) return std::unexpected(p.error());
    probabilities.push_back(*p);
  }
  return keep_speech_chunks(input, probabilities);
}

struct SpeechScorer::State {
  std::unique_ptr<Detector> detector;
  std::vector<float> probabilities;
};

SpeechScorer::SpeechScorer(std::unique_ptr<State> state) : state_(std::move(state)) {}
SpeechScorer::SpeechScorer(SpeechScorer&&) noexcept = default;
SpeechScorer& SpeechScorer::operator=(SpeechScorer&&) noexcept = default;
SpeechScorer::~SpeechScorer() = default;

std::expected<SpeechScorer, SttError> SpeechScorer::create() {
  auto m = model();
  if (!m) return std::unexpected(SttError::model_load(fmt::format("VAD init failed: {}", m.error())));
  auto detector = Detector::create(**m);
  if (!detector) return std::unexpected(SttError::model_load(fmt::format("VAD init failed: {}", detector.error())));
  auto state = std::make_unique<State>();
  state->detector = std::move(*detector);
  return SpeechScorer(std::move(state));
}

std::expected<void, SttError> SpeechScorer::score(std::span<const float> samples) {
  auto& probabilities = state_->probabilities;
  for (size_t c = probabilities.size(); (c + 1) * kVadChunk <= samples.size(); ++c) {
    auto p = state_->detector->score(samples.subspan(c * kVadChunk, kVadChunk));
    if (!p) return std::unexpected(p.error());
    probabilities.push_back(*p);
  }
  return {};
}

const std::vector<float>& SpeechScorer::probabilities() const { return state_->probabilities; }

std::expected<AudioBuffer, SttError> filter_speech_vad(const AudioBuffer& input) {
  if (auto bad = check_speech_format(input)) return std::unexpected(*bad);
  auto scorer = SpeechScorer::create();
  if (!scorer) return std::unexpected(scorer.error());
  if (auto scored = scorer->score(input.samples); !scored) return std::unexpected(scored.error());
  return keep_speech_chunks(input, scorer->probabilities());
}

std::expected<void, SttError> prepare_vad() {
  const std::vector<float> silence(kVadChunk, 0.0f);
  const auto run_once = [&]() -> std::expected<void, SttError> {
    auto scorer = SpeechScorer::create();
    if (!scorer) return std::unexpected(scorer.error());
    return scorer->score(silence);
  };
  // The first run of a session sets up its kernels and memory; a throw-away detector takes it.
  if (auto ran = run_once(); !ran) return ran;
  // Making the session ran most of the library's code once (its operator and kernel tables, the
  // graph passes) and read the model's bytes, which the session holds a copy of. Those pages
  // leave the process; a second run maps again just what a recording's detector runs.
  const auto m = model();
  if (!m) return std::unexpected(SttError::model_load(fmt::format("VAD init failed: {}", m.error())));
  kestavion_base::memory::release_read_only_pages((*m)->api.library_address());
  kestavion_base::memory::release_read_only_pages(kestavion_vad_model_begin, kestavion_vad_model_end);
  return run_once();
}

uint64_t vad_sessions_created() { return sessions_created.load(std::memory_order_relaxed); }

}  // namespace kestavion_audio
