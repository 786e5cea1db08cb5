/*
 * Keeps the virtual audio devices in one process-wide registry and gives callers the means to add,
 * remove, break and watch them. Each setter changes the registry under its mutex in an inner scope
 * and calls devices_changed() only after that scope has released the lock. The counters and waits
 * read the delivered, drained and running fields of a device, and the waits sleep on the
 * registry's condition variable. Devices are found by id, and an unknown id gives 0, false or no
 * change to any device.
 */
#include "kestavion_platform/audio_host_driver.hpp"

#include "audio_host_internal.hpp"
#include "kestavion_platform/audio_host_wav.hpp"

#include <cmath>

namespace kestavion_platform::audio {

namespace detail {

Registry& registry() {
  static Registry reg;
  return reg;
}

}  // namespace detail

namespace driver {
namespace {

using detail::DeviceState;
using detail::Signal;

// Rounds to the nearest frame: 0.5 s at 48000 Hz gives 24000. A negative length means the signal
// never ends.
uint64_t length_frames(double seconds, uint32_t rate) {
  if (seconds < 0) return detail::kEndless;
  return static_cast<uint64_t>(std::llround(seconds * rate));
}

// The caller must hold the registry mutex. The returned shared pointer keeps the state alive even
// if the device is then removed.
std::shared_ptr<DeviceState> find_locked(DeviceId id) {
  for (const auto& d : detail::registry().devices) {
    if (d->id == id) return d;
  }
  return nullptr;
}

// Looks the device up once, then sleeps until the predicate holds or the timeout passes. The
// predicate runs with the registry mutex held, so it may read the guarded fields but must not lock
// the registry again. A device removed meanwhile stays readable through dev.
template <class Pred>
bool wait_on(DeviceId id, std::chrono::milliseconds timeout, Pred pred) {
  auto& reg = detail::registry();
  std::unique_lock lock(reg.mutex);
  auto dev = find_locked(id);
  if (!dev) return false;
  return reg.changed.wait_for(lock, timeout, [&] { return pred(*dev); });
}

}  // namespace

std::expected<DeviceId, std::string> add_device(VirtualDevice device) {
  auto state = std::make_shared<DeviceState>();
  auto signal = std::make_shared<Signal>();
  state->name = std::move(device.name);
  state->config = {device.sample_rate, device.channels, device.sample_format};

  if (auto* wav = std::get_if<WavFile>(&device.source)) {
    auto data = read_wav(wav->path);
    if (!data) return std::unexpected(data.error());
    // The file's own rate and channel count replace those the caller gave; the sample format in
    // the config stays as passed.
    state->config.sample_rate = data->sample_rate;
    state->config.channels = data->channels;
    signal->kind = Signal::Kind::Data;
    // Counted before the next line moves the samples out, since frames() reads the vector's size.
    signal->frames = data->frames();
    std::visit([&](auto& v) { signal->data = std::move(v); }, data->samples);
  }
  // Has to come after the WAV branch, which may overwrite both values, and before the Pcm branch,
  // which divides by the channel count.
  if (state->config.sample_rate == 0 || state->config.channels == 0) {
    return std::unexpected("sample rate and channel count must not be 0");
  }
  const uint32_t rate = state->config.sample_rate;
  if (const auto* s = std::get_if<Silence>(&device.source)) {
    signal->kind = Signal::Kind::Silence;
    signal->frames = length_frames(s->seconds, rate);
  } else if (const auto* t = std::get_if<Tone>(&device.source)) {
    signal->kind = Signal::Kind::Tone;
    signal->frequency_hz = t->frequency_hz;
    signal->amplitude = t->amplitude;
    signal->frames = length_frames(t->seconds, rate);
  } else if (auto* p = std::get_if<Pcm>(&device.source)) {
    signal->kind = Signal::Kind::Data;
    const size_t n = std::visit([](const auto& v) { return v.size(); }, p->samples);
    // Whole frames only: 5 samples in stereo count as 2 frames.
    signal->frames = n / state->config.channels;
    signal->data = std::move(p->samples);
  }

  state->pacing = device.pacing;
  // Zero, negative and NaN speeds all fail the comparison and fall back to 1.0.
  state->speed = device.speed > 0.0 ? device.speed : 1.0;
  // The default block is 10 ms, 480 frames at 48000 Hz. The lower bound of 1 matters for rates
  // under 100, where the division gives 0.
  state->block_frames = device.block_frames != 0 ? device.block_frames : std::max<uint32_t>(1, rate / 100);
  // An empty signal is never looped, as repeating it would yield no frames.
  state->loop = device.loop && signal->frames != 0;
  state->input = device.input;
  state->fail = std::move(device.fail);
  state->signal = std::move(signal);

  DeviceId id = 0;
  {
    auto& reg = detail::registry();
    std::lock_guard lock(reg.mutex);
    // The id is assigned and the fully built state is listed under one lock, so no other thread
    // can find a half-filled device.
    id = state->id = reg.next_id++;
    reg.devices.push_back(state);
  }
  detail::devices_changed();
  return id;
}

void remove_device(DeviceId id) {
  {
    auto& reg = detail::registry();
    std::lock_guard lock(reg.mutex);
    std::erase_if(reg.devices, [&](const auto& d) {
      if (d->id != id) return false;
      // Other holders of the state may outlive its list entry; this flag is how they can tell that
      // the device is gone.
      d->removed = true;
      return true;
    });
    if (reg.default_id == id) reg.default_id.reset();
  }
  detail::devices_changed();
}

void set_default_input(std::optional<DeviceId> id) {
  {
    auto& reg = detail::registry();
    std::lock_guard lock(reg.mutex);
    reg.default_id = id;
  }
  detail::devices_changed();
}

void set_failures(DeviceId id, Failures failures) {
  {
    auto& reg = detail::registry();
    std::lock_guard lock(reg.mutex);
    if (auto d = find_locked(id)) d->fail = std::move(failures);
  }
  detail::devices_changed();
}

void fail_enumeration(std::optional<std::string> error) {
  {
    auto& reg = detail::registry();
    std::lock_guard lock(reg.mutex);
    reg.enumeration_failure = std::move(error);
  }
  detail::devices_changed();
}

void fail_default_device(bool fail) {
  {
    auto& reg = detail::registry();
    std::lock_guard lock(reg.mutex);
    reg.default_failure = fail;
  }
  detail::devices_changed();
}

// Works in two steps so that the registry mutex and a stream's mutex are never held together here.
// The strong pointers in targets keep the control blocks alive between the steps. Streams already
// told to stop get no message.
void raise_stream_error(DeviceId id, std::string message) {
  std::vector<std::shared_ptr<detail::StreamControl>> targets;
  {
    auto& reg = detail::registry();
    std::lock_guard lock(reg.mutex);
    auto d = find_locked(id);
    if (!d) return;
    std::erase_if(d->streams, [](const auto& w) { return w.expired(); });
    for (const auto& w : d->streams) {
      if (auto s = w.lock()) targets.push_back(std::move(s));
    }
  }
  for (const auto& s : targets) {
    {
      std::lock_guard lock(s->mutex);
      if (s->stop) continue;
      s->errors.push_back(message);
    }
    s->cv.notify_all();
  }
}

uint64_t delivered_frames(DeviceId id) {
  auto& reg = detail::registry();
  std::lock_guard lock(reg.mutex);
  auto d = find_locked(id);
  return d ? d->delivered : 0;
}

size_t running_streams(DeviceId id) {
  auto& reg = detail::registry();
  std::lock_guard lock(reg.mutex);
  auto d = find_locked(id);
  return d ? d->running : 0;
}

bool wait_for_frames(DeviceId id, uint64_t frames, std::chrono::milliseconds timeout) {
  return wait_on(id, timeout, [&](const DeviceState& d) { return d.delivered >= frames; });
}

// Stays true once the drained count has risen above 0, since it looks at the total and not at a
// new event.
bool wait_until_drained(DeviceId id, std::chrono::milliseconds timeout) {
  return wait_on(id, timeout, [](const DeviceState& d) { return d.drained > 0; });
}

// Also true at once for a device on which no stream is running yet, so wait for a start first if
// that matters.
bool wait_until_released(DeviceId id, std::chrono::milliseconds timeout) {
  return wait_on(id, timeout, [](const DeviceState& d) { return d.running == 0; });
}

// next_id is left alone, so an id handed out before the reset never names a device added after it.
void reset() {
  {
    auto& reg = detail::registry();
    std::lock_guard lock(reg.mutex);
    for (const auto& d : reg.devices) d->removed = true;
    reg.devices.clear();
    reg.default_id.reset();
    reg.enumeration_failure.reset();
    reg.default_failure = false;
  }
  detail::devices_changed();
}

}  // namespace driver
}  // namespace kestavion_platform::audio
