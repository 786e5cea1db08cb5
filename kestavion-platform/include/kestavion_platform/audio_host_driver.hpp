#pragma once
// The driver side of the audio host: a process-wide registry of virtual devices that tests (and
// end-to-end runs) set up. Each device plays silence, a tone, a WAV file or given samples at any
// rate and channel count, paced in real time or as fast as possible, and any host call on it can
// be made to fail.
//
//   namespace drv = kestavion_platform::audio::driver;
//   drv::ScopedAudioHost host;  // empty registry now and after the scope
//   auto mic = drv::add_device({.name = "Mikrofon (USB)", .source = drv::WavFile{path},
//                               .sample_format = SampleFormat::I16, .pacing = drv::Pacing::Fast});
//   drv::set_default_input(*mic);
//   ... drv::wait_until_drained(*mic, 5s);
#include "kestavion_platform/audio_host.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestavion_platform::audio::driver {

// Digital silence; a negative length never ends.
struct Silence {
  double seconds = -1.0;
};
// A sine on every channel; a negative length never ends.
struct Tone {
  double frequency_hz = 440.0;
  float amplitude = 0.5f;
  double seconds = -1.0;
};
// A WAV file, read when the device is added; the device takes the file's rate and channel count.
struct WavFile {
  std::filesystem::path path;
};
// Interleaved samples given exactly; a device whose format matches the vector's type delivers them
// bit for bit.
struct Pcm {
  std::variant<std::vector<int16_t>, std::vector<uint16_t>, std::vector<float>> samples;
};
using Source = std::variant<Silence, Tone, WavFile, Pcm>;

enum class Pacing {
  RealTime,  // one block per block duration, like a microphone
  Fast,      // blocks back to back (use a finite source)
};

// Forced failures of the host calls on one device: a set text makes that call fail with it.
struct Failures {
  std::optional<std::string> name;
  std::optional<std::string> default_config;
  std::optional<std::string> build_stream;
  std::optional<std::string> play;
};

struct VirtualDevice {
  std::string name;
  Source source = Silence{};
  uint32_t sample_rate = 48000;  // ignored for a WavFile source
  uint16_t channels = 2;         // ignored for a WavFile source
  // The default input format. Formats other than I16, U16 and F32 are reported but cannot be
  // streamed.
  SampleFormat sample_format = SampleFormat::F32;
  Pacing pacing = Pacing::RealTime;
  double speed = 1.0;         // RealTime pacing this many times faster than real time (> 0)
  uint32_t block_frames = 0;  // frames per block; 0 = 10 ms
  bool loop = false;          // a finite source starts over at its end; otherwise no more blocks come
  bool input = true;          // false: an endpoint without input (listed by devices() only)
  Failures fail;
};

using DeviceId = uint64_t;

// Adds a device at the end of the host's order. Fails for an unreadable WAV file or a rate or
// channel count of 0.
std::expected<DeviceId, std::string> add_device(VirtualDevice device);
void remove_device(DeviceId id);
void set_default_input(std::optional<DeviceId> id);
void set_failures(DeviceId id, Failures failures);
// Makes enumeration fail with this text (nullopt: enumeration works).
void fail_enumeration(std::optional<std::string> error);
// Makes the default-device query report none even when a default is set.
void fail_default_device(bool fail);
// Hands this error to the error callback of each running stream of the device, on its thread.
void raise_stream_error(DeviceId id, std::string message);

// Frames delivered by all streams of the device since it was added.
uint64_t delivered_frames(DeviceId id);
// Streams of the device that are playing and not yet released.
size_t running_streams(DeviceId id);
// Waits until the device's streams delivered at least `frames` frames in total.
bool wait_for_frames(DeviceId id, uint64_t frames, std::chrono::milliseconds timeout);
// Waits until a stream of the device delivered the whole of its finite, non-looping source.
bool wait_until_drained(DeviceId id, std::chrono::milliseconds timeout);
// Waits until no stream of the device is running.
bool wait_until_released(DeviceId id, std::chrono::milliseconds timeout);

// Removes every device, the default and all forced failures. Running streams play on.
void reset();

// Resets the registry when made and when it goes.
class ScopedAudioHost {
 public:
  ScopedAudioHost() { reset(); }
  ~ScopedAudioHost() { reset(); }
  ScopedAudioHost(const ScopedAudioHost&) = delete;
  ScopedAudioHost& operator=(const ScopedAudioHost&) = delete;
};

}  // namespace kestavion_platform::audio::driver
