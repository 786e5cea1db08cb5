/*
 * Lists the input devices by name with the system default marked, and passes a change callback on
 * to the audio host.
 */
#include "kestavion_audio/devices.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_platform/audio_host.hpp"

#include <fmt/format.h>

#include <optional>

namespace kestavion_audio {

namespace klog = kestavion_base::log;
namespace host = kestavion_platform::audio;

std::expected<std::vector<InputDeviceInfo>, std::string> list_input_devices() {
  std::optional<std::string> default_name;
  if (auto dev = host::default_input_device()) {
    // With no default, or one whose name cannot be read, this stays empty and no device is marked.
    if (auto n = dev->name()) default_name = std::move(*n);
  }
  auto devices = host::input_devices();
  if (!devices) return std::unexpected(fmt::format("input_devices failed: {}", devices.error().message));

  std::vector<InputDeviceInfo> out;
  for (const auto& dev : *devices) {
    auto name = dev.name();
    if (!name) {
      klog::warn("kestavion_audio::devices", fmt::format("failed to read device name: {}", name.error().message));
      continue;
    }
    // The default is recognised by name alone, so two devices sharing its name are both marked.
    const bool is_default = default_name && *default_name == *name;
    out.push_back({std::move(*name), is_default});
  }
  return out;
}

void watch_input_devices(std::function<void()> changed) { host::watch_devices(std::move(changed)); }

}  // namespace kestavion_audio
