#pragma once
// The list of input devices for the settings page.
#include <expected>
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

}  // namespace kestavion_audio
