#pragma once
// The list of input devices for the settings page.
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace kestavion_audio {

struct InputDeviceInfo {
  std::string name;
  bool is_default = false;

  bool operator==(const InputDeviceInfo&) const = default;
};

// Input devices in the host's order; devices whose name cannot be read are left out (with a
// warning). Fails only when the enumeration fails, with a text naming it and the host's error.
std::expected<std::vector<InputDeviceInfo>, std::string> list_input_devices();

// Calls `changed` (on a thread of the audio host's; it must neither block nor list the devices)
// whenever the list may have changed; in between the host answers from the list it keeps, without
// asking the sound server. A later watcher replaces the earlier one.
void watch_input_devices(std::function<void()> changed);

}  // namespace kestavion_audio
