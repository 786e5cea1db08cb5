#pragma once
// The audio host: audio endpoints, the default input device, a device's name and default input
// format, and input streams that deliver blocks of interleaved samples to a callback on a thread of
// their own. Shaped like the Windows audio session layer the program was designed for; behind it
// sits a registry of virtual devices that tests configure (audio_host_driver.hpp), or on the real
// backend (backend.hpp) the PulseAudio sound server: its input sources (not the monitors of its
// outputs) by their descriptions, its default source, formats as 16-bit integers when the source
// has them and 32-bit floats otherwise (the server converts to any rate and channel count), and
// the callbacks of every stream on its connection's thread, also named "kv-audio-in".
//
//   auto dev = kestavion_platform::audio::default_input_device();
//   auto cfg = dev->default_input_config();
//   auto stream = dev->build_input_stream<int16_t>(*cfg, [](std::span<const int16_t> block) {...},
//                                                  [](const HostError& e) {...});
//   stream->play();
//   stream.reset();  // releasing stops it: the last callback has finished when this returns
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_platform::audio {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ..., "F64".
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::F32;

  bool operator==(const StreamConfig&) const = default;
};

// An error of the host; its text is what callers show or log.
struct HostError {
  std::string message;
  bool operator==(const HostError&) const = default;
};

template <class T>
using DataCallback = std::function<void(std::span<const T>)>;
using ErrorCallback = std::function<void(const HostError&)>;

namespace detail {
struct DeviceState;
struct StreamImpl;
}  // namespace detail

// A running (or ready) input stream. Releasing it (destruction or reset) stops the stream thread
// and waits for it to end. The guarantee callers build on: the release returns only after the last
// callback, data or error, has finished, and none starts afterwards; so whatever the data callback
// did with the blocks it was handed is complete and visible to the releasing thread, with no need
// to wait for blocks still on their way. This holds however the stream ends: while a callback is
// running or blocked, with stream errors queued or being delivered, after the device went away, or
// when play() failed (then no callback ever ran). Releasing from inside a callback is allowed: the
// thread then ends on its own after that callback, which is the one exception to the guarantee.
class InputStream {
 public:
  InputStream(InputStream&&) noexcept;
  InputStream& operator=(InputStream&&) noexcept;
  ~InputStream();

  // Starts delivering blocks. A second call does nothing.
  std::expected<void, HostError> play();

 private:
  friend class Device;
  explicit InputStream(std::unique_ptr<detail::StreamImpl> impl);
  std::unique_ptr<detail::StreamImpl> impl_;
};

// A handle to one audio endpoint. Cheap to copy; stays valid when the endpoint goes away (its calls
// then fail).
class Device {
 public:
  std::expected<std::string, HostError> name() const;
  // Empty for an endpoint that offers no input (an output-only device).
  std::vector<StreamConfig> supported_input_configs() const;
  std::expected<StreamConfig, HostError> default_input_config() const;

  // Builds a stream with the host's default buffer size. T is int16_t (I16), uint16_t (U16) or
  // float (F32) and must match config.sample_format. The stream thread is named "kv-audio-in".
  template <class T>
  std::expected<InputStream, HostError> build_input_stream(const StreamConfig& config, DataCallback<T> data,
                                                           ErrorCallback error) const;

  explicit Device(std::shared_ptr<detail::DeviceState> state);

 private:
  std::shared_ptr<detail::DeviceState> state_;
};

// Every audio endpoint, in the host's order.
std::expected<std::vector<Device>, HostError> devices();
// The endpoints that offer at least one input configuration, in the host's order.
std::expected<std::vector<Device>, HostError> input_devices();
// The system default input device; none when there is none (or asking for it fails).
std::optional<Device> default_input_device();

// Calls `changed` whenever what the calls above answer may have changed: a device came, went, was
// renamed or fails now, another device became the default, the sound server went away, or it cannot
// report its changes (then after every enumeration). Between two calls the host answers without
// asking the sound server again. `changed` runs on a thread of the host's and must neither block
// nor call the host. A later watcher replaces the earlier one; null: none.
void watch_devices(std::function<void()> changed);

extern template std::expected<InputStream, HostError> Device::build_input_stream<int16_t>(
    const StreamConfig&, DataCallback<int16_t>, ErrorCallback) const;
extern template std::expected<InputStream, HostError> Device::build_input_stream<uint16_t>(
    const StreamConfig&, DataCallback<uint16_t>, ErrorCallback) const;
extern template std::expected<InputStream, HostError> Device::build_input_stream<float>(
    const StreamConfig&, DataCallback<float>, ErrorCallback) const;

}  // namespace kestavion_platform::audio
