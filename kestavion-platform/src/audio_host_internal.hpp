#pragma once
// Shared between the audio host's front (audio_host.cpp) and its virtual-device registry
// (audio_host_driver.cpp).
#include "kestavion_platform/audio_host.hpp"
#include "kestavion_platform/audio_host_driver.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace kestavion_platform::audio::detail {

inline constexpr uint64_t kEndless = std::numeric_limits<uint64_t>::max();

// What a device plays; fixed once the device is added.
struct Signal {
  enum class Kind { Silence, Tone, Data } kind = Kind::Silence;
  double frequency_hz = 0.0;
  float amplitude = 0.0f;
  uint64_t frames = kEndless;
  std::variant<std::vector<int16_t>, std::vector<uint16_t>, std::vector<float>> data;
};

// Control block of one stream, shared by the stream handle, its thread and the registry (which
// queues forced stream errors into it).
struct StreamControl {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  std::deque<std::string> errors;
};

struct DeviceState {
  driver::DeviceId id = 0;
  // A source of the real sound server: its name there (the fields below the config are unused).
  bool real = false;
  std::string source;
  std::string name;
  StreamConfig config;
  driver::Pacing pacing = driver::Pacing::RealTime;
  double speed = 1.0;
  uint32_t block_frames = 0;
  bool loop = false;
  bool input = true;
  std::shared_ptr<const Signal> signal;

  // Guarded by the registry mutex.
  driver::Failures fail;
  bool removed = false;
  uint64_t delivered = 0;
  uint64_t drained = 0;
  size_t running = 0;
  std::vector<std::weak_ptr<StreamControl>> streams;
};

struct Registry {
  std::mutex mutex;
  std::condition_variable changed;  // delivered, drained or running changed
  std::vector<std::shared_ptr<DeviceState>> devices;
  std::optional<driver::DeviceId> default_id;
  std::optional<std::string> enumeration_failure;
  bool default_failure = false;
  driver::DeviceId next_id = 1;
};

Registry& registry();

// Tells the watcher (watch_devices) that the device list may have changed. Called without the
// registry's lock.
void devices_changed();

}  // namespace kestavion_platform::audio::detail
