#pragma once
// One stored key binding: modifier names and a key name (empty for a chord of modifiers only).
// The record holds what it was given; parse_hotkey_spec decides what it means.
#include <string>
#include <vector>

namespace kestavion_hotkey {

struct HotkeyConfig {
  std::vector<std::string> modifiers;
  std::string key;

  // The JSON form {"modifiers":[...],"key":"..."}, compact.
  std::string serialize() const;
  // The modifiers and the key joined by " + ", e.g. "Ctrl + Win" or "Ctrl + Alt + V".
  std::string display() const;

  bool operator==(const HotkeyConfig&) const = default;
};

// The modifier list in list form for log fields: ["Ctrl", "Win"].
std::string format_modifier_list(const std::vector<std::string>& modifiers);

}  // namespace kestavion_hotkey
