/*
 * Gives the program audio input either from the real sound server, when real_backend::audio()
 * returns one, or from simulated devices kept in detail::registry(). Callers list devices, build a
 * stream with a typed callback and call play(), which starts the server's capture or a thread that
 * renders the device's signal in blocks. A real device is looked up again by its source name when
 * asked for its name or default configuration; a simulated one shares its state with the registry.
 * Removal, forced failures and progress counters of simulated devices are handled under the
 * registry's mutex, which is not held while their callbacks run.
 */
#include "kestavion_platform/audio_host.hpp"

#include "audio_host_internal.hpp"
#include "real_backend.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <type_traits>

namespace kestavion_platform::audio {

using detail::DeviceState;
using detail::Signal;
using detail::StreamControl;

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

namespace {

const HostError kGone{"device not available"};

template <class T>
constexpr SampleFormat format_of() {
  if constexpr (std::is_same_v<T, int16_t>) return SampleFormat::I16;
  else if constexpr (std::is_same_v<T, uint16_t>) return SampleFormat::U16;
  else return SampleFormat::F32;
}

template <class T>
float to_float(T v) {
  // -32768 maps to -1.0 and 32767 to just under 1.0. Unsigned samples have their silence at 32768,
  // so that is taken off first.
  if constexpr (std::is_same_v<T, int16_t>) return static_cast<float>(v) / 32768.0f;
  else if constexpr (std::is_same_v<T, uint16_t>) return (static_cast<float>(v) - 32768.0f) / 32768.0f;
  else return v;
}

template <class T>
T from_float(float x) {
  if constexpr (std::is_same_v<T, int16_t>) {
    // 1.0 gives 32768, one more than int16_t holds, so it is clamped to 32767; without that, full
    // scale would flip to the negative end.
    return static_cast<int16_t>(std::clamp(std::lrint(x * 32768.0f), -32768L, 32767L));
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return static_cast<uint16_t>(std::clamp(std::lrint(x * 32768.0f) + 32768L, 0L, 65535L));
  } else {
    return x;
  }
}

// Sample conversion between the source's type and the stream's; the two 16-bit types convert
// exactly into each other.
template <class To, class From>
To convert(From v) {
  if constexpr (std::is_same_v<To, From>) return v;
  else if constexpr (std::is_same_v<To, uint16_t> && std::is_same_v<From, int16_t>)
    return static_cast<uint16_t>(static_cast<int32_t>(v) + 32768);
  else if constexpr (std::is_same_v<To, int16_t> && std::is_same_v<From, uint16_t>)
    return static_cast<int16_t>(static_cast<int32_t>(v) - 32768);
  else return from_float<To>(to_float(v));
}

// Writes `frames` frames of the signal starting at frame `pos` into out.
template <class T>
void render(const Signal& s, const StreamConfig& cfg, uint64_t pos, uint32_t frames, T* out) {
  const size_t n = static_cast<size_t>(frames) * cfg.channels;
  switch (s.kind) {
    case Signal::Kind::Silence:
      std::fill(out, out + n, from_float<T>(0.0f));
      return;
    case Signal::Kind::Tone: {
      // Radians per frame: 480 Hz at 48000 Hz takes 100 frames for a turn. The wrap after 1000
      // seconds of frames makes no jump when the frequency is a multiple of 0.001 Hz, since whole
      // turns have passed by then.
      const double w = 2.0 * std::numbers::pi * s.frequency_hz / cfg.sample_rate;
      for (uint32_t f = 0; f < frames; ++f) {
        // Phase from the frame index modulo a long period keeps the argument small.
        const double phase = w * static_cast<double>((pos + f) % (uint64_t{cfg.sample_rate} * 1000));
        const T v = from_float<T>(s.amplitude * static_cast<float>(std::sin(phase)));
        std::fill(out + static_cast<size_t>(f) * cfg.channels, out + static_cast<size_t>(f + 1) * cfg.channels, v);
      }
      return;
    }
    case Signal::Kind::Data:
      std::visit(
          [&](const auto& data) {
            // The size of data is not checked here: run() keeps pos + frames within the signal's
            // frame count, so a data signal needs a finite count that its samples cover.
            const size_t start = static_cast<size_t>(pos) * cfg.channels;
            for (size_t k = 0; k < n; ++k) out[k] = convert<T>(data[start + k]);
          },
          s.data);
      return;
  }
}

}  // namespace

namespace detail {

// The stream: a thread that renders the device's signal block by block and hands each block to
// the data callback; forced errors go to the error callback on the same thread.
struct StreamImpl {
  std::shared_ptr<DeviceState> device;
  // Shared with the device's list and the thread, so that both can outlast the stream object.
  std::shared_ptr<StreamControl> control = std::make_shared<StreamControl>();
  std::function<void(uint64_t pos, uint32_t frames)> deliver;
  ErrorCallback on_error;
  std::thread thread;
  std::unique_ptr<real::Capture> capture;  // the real sound server's stream instead of the thread
  bool playing = false;

  ~StreamImpl() {
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(control->mutex);
      // Set under the mutex, so the thread cannot check stop and then sleep through the
      // notification. The lock must be gone before join(), as the thread needs it to see stop.
      control->stop = true;
    }
    control->cv.notify_all();
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // released from its own callback: it ends after the callback returns
    } else {
      thread.join();
    }
  }

  // Can run once for each object, since deliver and on_error are moved into the thread; play()
  // keeps to that with its playing flag.
  void start() {
    {
      auto& reg = registry();
      std::lock_guard lock(reg.mutex);
      // Counted before the thread exists, so whoever waits for running to fall to zero does not
      // miss a stream that is just starting.
      ++device->running;
      device->streams.push_back(control);
    }
    // The thread owns what it uses, so a detached thread outlives this object safely.
    thread = std::thread([dev = device, ctl = control, deliver = std::move(deliver), on_error = std::move(on_error)] {
      pthread_setname_np(pthread_self(), "kv-audio-in");
      run(*dev, *ctl, deliver, on_error);
      auto& reg = registry();
      {
        std::lock_guard lock(reg.mutex);
        --dev->running;
      }
      reg.changed.notify_all();
    });
  }

  // Loop of the stream's thread: wait for the next block's time, a forced error or stop, then
  // report errors, then deliver at most one block. It returns on stop alone; after the end of the
  // signal it keeps waiting, so errors can still be reported.
  static void run(DeviceState& dev, StreamControl& ctl, const std::function<void(uint64_t, uint32_t)>& deliver,
                  const ErrorCallback& on_error) {
    using clock = std::chrono::steady_clock;
    const Signal& sig = *dev.signal;
    const bool realtime = dev.pacing == driver::Pacing::RealTime;
    const auto t0 = clock::now();
    uint64_t blocks = 0;
    uint64_t pos = 0;
    bool ended = sig.frames == 0;
    auto deadline = [&] {
      // Times are counted from t0, not from the last block, so delays do not add up and a late
      // thread catches up. Blocks of 480 frames at 48000 Hz and speed 1 are due at 10, 20 and 30
      // ms; speed 2 halves that.
      const double s = static_cast<double>(blocks + 1) * dev.block_frames / dev.config.sample_rate / dev.speed;
      return t0 + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(s));
    };
    for (;;) {
      std::deque<std::string> errors;
      bool due = false;
      {
        std::unique_lock lock(ctl.mutex);
        auto woken = [&] { return ctl.stop || !ctl.errors.empty(); };
        if (ended) ctl.cv.wait(lock, woken);
        else if (realtime) ctl.cv.wait_until(lock, deadline(), woken);
        if (ctl.stop) return;
        // Taken out under the lock and reported after it: a callback that releases the stream
        // reaches the destructor, which locks the same mutex.
        errors.swap(ctl.errors);
        // An error can wake the thread before the block's time; due then stays false and the loop
        // waits again for the same deadline.
        due = !ended && (!realtime || clock::now() >= deadline());
      }
      for (const auto& e : errors) {
        if (on_error) on_error(HostError{e});
      }
      if (!due) continue;

      uint32_t n = dev.block_frames;
      // The last block is cut to what is left: 1000 frames in blocks of 480 give 480, 480 and 40.
      // The short block still takes the time of a full one.
      if (sig.frames != detail::kEndless) n = static_cast<uint32_t>(std::min<uint64_t>(n, sig.frames - pos));
      deliver(pos, n);
      ++blocks;
      pos += n;
      bool drained_now = false;
      if (sig.frames != detail::kEndless && pos >= sig.frames) {
        if (dev.loop) {
          pos = 0;
        } else {
          ended = true;
          drained_now = true;
        }
      }
      auto& reg = registry();
      {
        // Updated after deliver() returns, so a waiter that sees the new count knows the callback
        // has finished with those frames.
        std::lock_guard lock(reg.mutex);
        dev.delivered += n;
        if (drained_now) ++dev.drained;
      }
      reg.changed.notify_all();
    }
  }
};

}  // namespace detail

InputStream::InputStream(std::unique_ptr<detail::StreamImpl> impl) : impl_(std::move(impl)) {}
// These are defaulted here because destroying the unique_ptr needs the complete StreamImpl.
// Assigning to a stream or destroying it ends the one it held.
InputStream::InputStream(InputStream&&) noexcept = default;
InputStream& InputStream::operator=(InputStream&&) noexcept = default;
InputStream::~InputStream() = default;

// A second call does nothing. A failure leaves playing false, so a later call tries again. The
// block holding the registry's mutex ends before start(), which locks it itself.
std::expected<void, HostError> InputStream::play() {
  if (!impl_) return std::unexpected(HostError{"stream released"});
  if (impl_->playing) return {};
  if (impl_->capture) {
    if (auto started = impl_->capture->start(); !started) return std::unexpected(HostError{started.error()});
    impl_->playing = true;
    return {};
  }
  {
    auto& reg = detail::registry();
    std::lock_guard lock(reg.mutex);
    if (impl_->device->removed) return std::unexpected(kGone);
    if (impl_->device->fail.play) return std::unexpected(HostError{*impl_->device->fail.play});
  }
  impl_->start();
  impl_->playing = true;
  return {};
}

Device::Device(std::shared_ptr<detail::DeviceState> state) : state_(std::move(state)) {}

namespace {

std::shared_ptr<DeviceState> real_device(const real::Source& source) {
  auto state = std::make_shared<DeviceState>();
  state->real = true;
  state->source = source.name;
  state->name = source.description;
  state->config = source.config;
  return state;
}

// The source as the sound server describes it now; none when it has gone.
std::expected<std::optional<real::Source>, HostError> real_source(const std::string& name) {
  // Each call asks the server for the whole list. The outer result carries a failed request, the
  // inner optional a source that is no longer listed.
  auto list = real_backend::audio()->sources();
  if (!list) return std::unexpected(HostError{list.error()});
  for (auto& s : list->sources) {
    if (s.name == name) return std::move(s);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, HostError> Device::name() const {
  if (state_->real) {
    auto source = real_source(state_->source);
    if (!source) return std::unexpected(source.error());
    if (!*source) return std::unexpected(kGone);
    return (*source)->description;
  }
  auto& reg = detail::registry();
  std::lock_guard lock(reg.mutex);
  if (state_->removed) return std::unexpected(kGone);
  if (state_->fail.name) return std::unexpected(HostError{*state_->fail.name});
  return state_->name;
}

// For a simulated device an empty list means removed or without input, which is what
// input_devices() filters by.
std::vector<StreamConfig> Device::supported_input_configs() const {
  if (state_->real) return {state_->config};  // the sound server lists input sources only
  auto& reg = detail::registry();
  std::lock_guard lock(reg.mutex);
  if (state_->removed || !state_->input) return {};
  return {state_->config};
}

std::expected<StreamConfig, HostError> Device::default_input_config() const {
  if (state_->real) {
    auto source = real_source(state_->source);
    if (!source) return std::unexpected(source.error());
    if (!*source) return std::unexpected(kGone);
    return (*source)->config;
  }
  auto& reg = detail::registry();
  std::lock_guard lock(reg.mutex);
  if (state_->removed) return std::unexpected(kGone);
  if (state_->fail.default_config) return std::unexpected(HostError{*state_->fail.default_config});
  if (!state_->input) return std::unexpected(HostError{"device offers no input"});
  return state_->config;
}

template <class T>
std::expected<InputStream, HostError> Device::build_input_stream(const StreamConfig& config, DataCallback<T> data,
                                                                 ErrorCallback error) const {
  if (state_->real) {
    // The samples arrive as raw bytes and are read as T below, so the formats must agree.
    if (config.sample_format != format_of<T>()) {
      return std::unexpected(HostError{fmt::format("sample format {} does not match the callback's {}",
                                                   sample_format_name(config.sample_format),
                                                   sample_format_name(format_of<T>()))});
    }
    // The sound server converts to whatever rate and channel count is asked for.
    auto impl = std::make_unique<detail::StreamImpl>();
    impl->device = state_;
    impl->capture = real_backend::audio()->capture(
        state_->source, config,
        [cb = std::move(data)](const void* samples, std::size_t bytes) {
          cb(std::span<const T>(static_cast<const T*>(samples), bytes / sizeof(T)));
        },
        [on_error = std::move(error)](const std::string& message) {
          if (on_error) on_error(HostError{message});
        });
    return InputStream(std::move(impl));
  }
  {
    auto& reg = detail::registry();
    std::lock_guard lock(reg.mutex);
    if (state_->removed) return std::unexpected(kGone);
    if (state_->fail.build_stream) return std::unexpected(HostError{*state_->fail.build_stream});
    if (!state_->input) return std::unexpected(HostError{"device offers no input"});
  }
  if (config.sample_format != format_of<T>()) {
    return std::unexpected(HostError{fmt::format("sample format {} does not match the callback's {}",
                                                 sample_format_name(config.sample_format),
                                                 sample_format_name(format_of<T>()))});
  }
  // A simulated device does not convert rate or channels. Just the sample type may differ from
  // that of the signal's data, as render() converts it.
  if (config.sample_rate != state_->config.sample_rate || config.channels != state_->config.channels) {
    return std::unexpected(HostError{fmt::format("stream configuration not supported: {} Hz {} ch",
                                                 config.sample_rate, config.channels)});
  }
  auto impl = std::make_unique<detail::StreamImpl>();
  impl->device = state_;
  impl->on_error = std::move(error);
  // The block buffer lives in the callback so that delivery allocates only when a block grows.
  impl->deliver = [dev = state_, cb = std::move(data), buf = std::vector<T>()](uint64_t pos, uint32_t frames) mutable {
    // The next block overwrites buf, so the span is valid during the callback alone. The device's
    // channel count can be used because the check above made the requested one equal to it.
    buf.resize(static_cast<size_t>(frames) * dev->config.channels);
    render(*dev->signal, dev->config, pos, frames, buf.data());
    cb(std::span<const T>(buf.data(), buf.size()));
  };
  return InputStream(std::move(impl));
}

// The template's body is in this source file, so callers can link just against these three sample
// types.
template std::expected<InputStream, HostError> Device::build_input_stream<int16_t>(const StreamConfig&,
                                                                                 DataCallback<int16_t>,
                                                                                 ErrorCallback) const;
template std::expected<InputStream, HostError> Device::build_input_stream<uint16_t>(const StreamConfig&,
                                                                                  DataCallback<uint16_t>,
                                                                                  ErrorCallback) const;
template std::expected<InputStream, HostError> Device::build_input_stream<float>(const StreamConfig&,
                                                                               DataCallback<float>,
                                                                               ErrorCallback) const;

std::expected<std::vector<Device>, HostError> devices() {
  if (auto* real = real_backend::audio()) {
    auto list = real->sources();
    if (!list) return std::unexpected(HostError{list.error()});
    std::vector<Device> out;
    for (const auto& s : list->sources) out.emplace_back(real_device(s));
    return out;
  }
  auto& reg = detail::registry();
  std::lock_guard lock(reg.mutex);
  if (reg.enumeration_failure) return std::unexpected(HostError{*reg.enumeration_failure});
  std::vector<Device> out;
  // Each Device shares the registry's state object, so a later removal shows in Devices already
  // handed out.
  for (const auto& d : reg.devices) out.emplace_back(d);
  return out;
}

std::expected<std::vector<Device>, HostError> input_devices() {
  auto all = devices();
  if (!all) return std::unexpected(all.error());
  std::vector<Device> out;
  for (auto& d : *all) {
    if (!d.supported_input_configs().empty()) out.push_back(std::move(d));
  }
  return out;
}

namespace {

struct Watcher {
  std::mutex mutex;
  // Held by shared pointer so that devices_changed() can keep the function alive while calling it
  // without the lock, even when it is replaced meanwhile.
  std::shared_ptr<const std::function<void()>> changed;
};

Watcher& watcher() {
  static Watcher* w = new Watcher;  // never destroyed: the sound server's thread may report until the end
  return *w;
}

}  // namespace

// There is one watcher: a new function replaces the former, an empty one ends the watching. A call
// already under way may still finish after this returns.
void watch_devices(std::function<void()> changed) {
  auto& w = watcher();
  std::lock_guard lock(w.mutex);
  w.changed = changed ? std::make_shared<const std::function<void()>>(std::move(changed)) : nullptr;
}

void detail::devices_changed() {
  std::shared_ptr<const std::function<void()>> changed;
  {
    auto& w = watcher();
    std::lock_guard lock(w.mutex);
    changed = w.changed;
  }
  if (changed) (*changed)();
}

// A failed listing, no default set and a default that is not in the list give nullopt alike;
// callers cannot tell them apart.
std::optional<Device> default_input_device() {
  if (auto* real = real_backend::audio()) {
    auto list = real->sources();
    if (!list || !list->default_name) return std::nullopt;
    for (const auto& s : list->sources) {
      if (s.name == *list->default_name) return Device(real_device(s));
    }
    return std::nullopt;
  }
  auto& reg = detail::registry();
  std::lock_guard lock(reg.mutex);
  if (reg.default_failure || !reg.default_id) return std::nullopt;
  for (const auto& d : reg.devices) {
    if (d->id == *reg.default_id) return Device(d);
  }
  return std::nullopt;
}

}  // namespace kestavion_platform::audio
