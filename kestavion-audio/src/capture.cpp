/*
 * Records from an input device and readies the sound for speech-to-text while it arrives. The
 * stream's callback folds each block to mono into a shared inbox and publishes its level; a worker
 * thread swaps the inbox out every 100 ms and feeds it to the preparer. Stopping keeps a fixed
 * order: release the stream, join the worker, take the inbox once more. After that the calling
 * thread is the preparer's only user and can finish it without a lock.
 */
#include "kestavion_audio/capture.hpp"

#include "kestavion_audio/resample.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace kestavion_audio {

namespace klog = kestavion_base::log;
namespace host = kestavion_platform::audio;
using kestavion_base::SttError;

namespace {

constexpr std::string_view kTarget = "kestavion_audio::capture";
constexpr std::string_view kUnknownName = "<unbekannt>";

float rms(double sum_of_squares, size_t n) {
  return n == 0 ? 0.0f : static_cast<float>(std::sqrt(sum_of_squares / static_cast<double>(n)));
}

// How often the worker takes the buffered audio and prepares it.
constexpr auto kPreparePeriod = std::chrono::milliseconds(100);
// Room reserved for buffered mono audio: far more than the worker leaves between two passes.
constexpr uint32_t kInboxSeconds = 2;

// Mono audio at the device's rate that the callback has delivered and the worker not yet taken.
struct Inbox {
  // Guards `mono`. The callback holds it while it appends, the worker only for a swap.
  std::mutex mutex;
  std::vector<float> mono;
};

// The data callback of one sample type: convert the block, fold it to mono into the inbox and
// publish its level (all channels of the block count for the level).
template <class T>
host::DataCallback<T> data_callback(std::shared_ptr<Inbox> inbox, std::shared_ptr<CaptureLevel> level,
                                    uint16_t channels) {
  // One converted frame at a time; its room is made here, not in the callback.
  return [inbox = std::move(inbox), level = std::move(level), channels,
          frame = std::vector<float>(channels)](std::span<const T> block) mutable {
    // `channels` is at least 1 here, because start_capture raises a reported 0.
    const size_t frames = block.size() / channels;
    if constexpr (std::is_same_v<T, float>) {
      // The level needs no inbox, so it is worked out before the lock is taken and the worker is
      // kept out only during the fold.
      double sum = 0.0;
      for (float v : block) sum += static_cast<double>(v) * v;
      level->store(rms(sum, block.size()), std::memory_order_relaxed);
      std::lock_guard lock(inbox->mutex);
      const size_t at = inbox->mono.size();
      inbox->mono.resize(at + frames);
      fold_frames_to_mono(block.data(), frames, channels, inbox->mono.data() + at);
    } else {
      // Integer samples are converted and folded straight into the inbox frame by frame, so the
      // lock covers the whole loop.
      std::lock_guard lock(inbox->mutex);
      const size_t at = inbox->mono.size();
      inbox->mono.resize(at + frames);
      float* out = inbox->mono.data() + at;
      double sum = 0.0;
      for (size_t f = 0; f < frames; ++f) {
        const T* in = block.data() + f * channels;
        for (uint16_t c = 0; c < channels; ++c) {
          frame[c] = sample_to_float(in[c]);
          sum += static_cast<double>(frame[c]) * frame[c];
        }
        fold_frames_to_mono(frame.data(), 1, channels, out + f);
      }
      // Relaxed order is enough: the level stands alone, and the samples are handed over under the
      // mutex.
      level->store(rms(sum, block.size()), std::memory_order_relaxed);
    }
  };
}

// `used_fallback` is true only when the first listed device stands in for a missing default. A
// preferred microphone that was not found and gave way to the default leaves it false.
struct Choice {
  host::Device device;
  std::string name;
  bool used_fallback = false;
};

// The name must match exactly, and of several devices with the same name the first listed wins.
// Devices with an unreadable name are passed over, and a failed listing looks the same as no
// match.
std::optional<Choice> preferred_device(std::string_view wanted) {
  auto devices = host::input_devices();
  if (!devices) return std::nullopt;
  for (const auto& d : *devices) {
    auto name = d.name();
    if (name && *name == wanted) return Choice{d, std::move(*name), false};
  }
  return std::nullopt;
}

// Tries the preferred device, then the system default, then the first one listed. It fails only
// when there is no default and the listing fails or is empty.
std::expected<Choice, SttError> choose_device(std::optional<std::string_view> preferred) {
  if (preferred) {
    const std::string_view wanted = kestavion_base::utf::trim(*preferred);
    if (!wanted.empty()) {
      if (auto c = preferred_device(wanted)) {
        klog::info(kTarget, "using user-preferred input device", {{"device", c->name}});
        return std::move(*c);
      }
      klog::warn(kTarget, "praeferiertes Mikrofon nicht gefunden - falle auf Windows-Default zurueck",
                 {{"preferred", wanted}});
    }
  }
  if (auto d = host::default_input_device()) {
    // An unreadable name does not rule the device out; the placeholder only appears in log and
    // error texts.
    std::string name = d->name().value_or(std::string(kUnknownName));
    return Choice{std::move(*d), std::move(name), false};
  }
  auto devices = host::input_devices();
  if (!devices) return std::unexpected(SttError::other(fmt::format("input_devices failed: {}", devices.error().message)));
  if (devices->empty()) {
    return std::unexpected(
        SttError::other("kein Eingabegeraet verfuegbar (Mikrofon angeschlossen und in Windows aktiviert?)"));
  }
  host::Device first = devices->front();
  std::string name = first.name().value_or(std::string(kUnknownName));
  klog::warn(kTarget, "kein Standard-Mikrofon gesetzt, verwende erstes verfuegbares Eingabegeraet", {{"device", name}});
  return Choice{std::move(first), std::move(name), true};
}

}  // namespace

// Lives on the heap behind CaptureSession's pointer: the worker captures `this`, which must stay
// valid when the session object is moved.
struct CaptureSession::State {
  std::optional<host::InputStream> stream;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::shared_ptr<CaptureLevel> level = std::make_shared<CaptureLevel>(0.0f);
  // Has no lock of its own: the worker uses it while running, the calling thread only after the
  // join.
  SpeechPreparer preparer;
  std::vector<float> taken;  // the worker's side of the inbox

  // Guards `stopping` alone; the inbox has its own mutex, so the callback never waits for this
  // one.
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread worker;

  State(const host::StreamConfig& config, bool filter_speech)
      : preparer(config.sample_rate, config.channels, filter_speech) {
    // Both vectors get the same room because they trade places at every swap. At 48000 Hz that is
    // 96000 samples each, so the callback's resize allocates only if the worker falls about two
    // seconds behind.
    const size_t room = static_cast<size_t>(config.sample_rate) * kInboxSeconds;
    inbox->mono.reserve(room);
    taken.reserve(room);
  }

  // Covers a session dropped without being stopped, where destroying a joinable thread would end
  // the program. After stop() both steps do nothing.
  ~State() {
    stream.reset();
    stop_worker();
  }

  // Moves what the callback delivered into the preparation.
  void take_inbox() {
    {
      std::lock_guard lock(inbox->mutex);
      // Swapping keeps the callback's wait short; the slower push runs after the lock is released.
      taken.swap(inbox->mono);
    }
    preparer.push(taken);
    // Clearing keeps the capacity, so the next swap hands the callback an empty vector that still
    // has room.
    taken.clear();
  }

  void start_worker() {
    worker = std::thread([this] {
      pthread_setname_np(pthread_self(), "kv-speech-prep");
      std::unique_lock lock(mutex);
      // The wait returns false when the period runs out, which means another pass, and true once
      // `stopping` is set. The predicate is checked before sleeping, so a stop requested during a
      // pass is noticed at once.
      while (!wake.wait_for(lock, kPreparePeriod, [this] { return stopping; })) {
        // Unlocked during the pass so that stop_worker can set the flag without waiting for the
        // preparation.
        lock.unlock();
        take_inbox();
        preparer.advance();
        lock.lock();
      }
    });
  }

  void stop_worker() {
    // Not joinable means never started or already joined, which makes a second call harmless.
    if (!worker.joinable()) return;
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    worker.join();
  }

  // Stops the stream (its release returns after the last callback) and the worker, then hands
  // over what is left to the calling thread.
  void stop() {
    stream.reset();
    stop_worker();
    // Fetches what arrived after the worker's last pass; without it the end of the recording would
    // be missing.
    take_inbox();
  }
};

CaptureSession::CaptureSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
CaptureSession::CaptureSession(CaptureSession&&) noexcept = default;
CaptureSession& CaptureSession::operator=(CaptureSession&&) noexcept = default;
CaptureSession::~CaptureSession() = default;

// The very object the callback writes to; a caller that copies the pointer can read it even after
// the session is gone.
const std::shared_ptr<CaptureLevel>& CaptureSession::level() const { return state_->level; }

std::expected<CaptureSession, SttError> start_capture(std::optional<std::string_view> preferred,
                                                      CaptureOptions options) {
  auto choice = choose_device(preferred);
  if (!choice) return std::unexpected(choice.error());

  auto config = choice->device.default_input_config();
  if (!config) {
    return std::unexpected(
        SttError::other(fmt::format("default_input_config ({}): {}", choice->name, config.error().message)));
  }
  const std::string_view format_name = host::sample_format_name(config->sample_format);
  klog::info(kTarget, "Audio-Capture startet",
             {{"device", choice->name},
              {"used_fallback", choice->used_fallback},
              {"sample_rate", config->sample_rate},
              {"channels", config->channels},
              {"sample_format", format_name}});

  // Made before the stream because the callback needs its inbox and level. Each early return below
  // destroys it while no worker is running.
  auto state = std::make_unique<CaptureSession::State>(*config, options.filter_speech);
  const auto& inbox = state->inbox;
  const auto& level = state->level;
  const uint16_t channels = std::max<uint16_t>(config->channels, 1);

  // Stream errors are logged; the host decides whether more blocks come.
  host::ErrorCallback on_error = [](const host::HostError& e) {
    klog::error(kTarget, fmt::format("audio input stream error: {}", e.message));
  };

  // Holds an error only until the switch assigns the built stream; the case that assigns nothing
  // returns.
  std::expected<host::InputStream, host::HostError> stream = std::unexpected(host::HostError{});
  std::string_view build_name;
  // The device's own sample format picks the callback's type, so blocks arrive unconverted and
  // data_callback does the conversion.
  switch (config->sample_format) {
    case host::SampleFormat::I16:
      build_name = "i16";
      stream = choice->device.build_input_stream<int16_t>(*config, data_callback<int16_t>(inbox, level, channels),
                                                          on_error);
      break;
    case host::SampleFormat::U16:
      build_name = "u16";
      stream = choice->device.build_input_stream<uint16_t>(*config, data_callback<uint16_t>(inbox, level, channels),
                                                           on_error);
      break;
    case host::SampleFormat::F32:
      build_name = "f32";
      stream = choice->device.build_input_stream<float>(*config, data_callback<float>(inbox, level, channels),
                                                        on_error);
      break;
    default:
      return std::unexpected(SttError::invalid_audio(fmt::format("unsupported sample format: {}", format_name)));
  }
  if (!stream) {
    return std::unexpected(
        SttError::other(fmt::format("build_input_stream {}: {}", build_name, stream.error().message)));
  }
  if (auto played = stream->play(); !played) {
    std::string text = fmt::format("stream play: {}", played.error().message);
    stream = std::unexpected(host::HostError{});  // release the stream
    return std::unexpected(SttError::other(std::move(text)));
  }
  // Blocks may already be landing in the inbox; they wait there for the worker's first pass, about
  // 100 ms after it starts.
  state->stream.emplace(std::move(*stream));
  state->start_worker();
  return CaptureSession(std::move(state));
}

// Looks up the device and its rate without opening a stream and builds the filter table for that
// rate, so a later resampler finds it cached. Failures are silent, and a 16 kHz device needs no
// table.
void prepare_capture(std::optional<std::string_view> preferred) {
  std::optional<host::Device> device;
  if (preferred && !kestavion_base::utf::is_blank(*preferred)) {
    if (auto c = preferred_device(kestavion_base::utf::trim(*preferred))) device = std::move(c->device);
  }
  if (!device) device = host::default_input_device();
  if (!device) return;
  if (auto config = device->default_input_config()) prepare_resampler(config->sample_rate);
}

// Takes the session by value, so its state is destroyed on return, after the audio has been taken
// out.
std::expected<AudioBuffer, SttError> stop_capture(CaptureSession session) {
  session.state_->stop();
  return session.state_->preparer.finish_audio();
}

std::expected<PreparedSpeech, SttError> finish_capture(CaptureSession session) {
  session.state_->stop();
  return session.state_->preparer.finish();
}

}  // namespace kestavion_audio
