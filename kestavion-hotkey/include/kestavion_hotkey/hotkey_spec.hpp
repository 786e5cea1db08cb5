#pragma once
// The value types every hotkey service shares: the parsed binding HotkeySpec, the error type
// HotkeyError and the one-byte HotkeyEvent sent towards the dictation pipeline.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "kestavion_hotkey/hotkey_config.hpp"

namespace kestavion_hotkey {

// RegisterHotKey modifier flags as used in a Standard binding.
inline constexpr std::uint32_t kModAlt = 0x1;
inline constexpr std::uint32_t kModCtrl = 0x2;
inline constexpr std::uint32_t kModShift = 0x4;
inline constexpr std::uint32_t kModWin = 0x8;

struct HotkeySpec {
  // Registered with Windows as a global hotkey.
  struct Standard {
    std::uint32_t modifiers = 0;  // OR of the flags above
    std::uint32_t vk = 0;         // virtual-key code
    bool operator==(const Standard&) const = default;
  };
  // A key-less chord, watched by polling: the binding's whole modifier list, unknown names included.
  struct ModifierOnly {
    std::vector<std::string> modifiers;
    bool operator==(const ModifierOnly&) const = default;
  };

  std::variant<Standard, ModifierOnly> form;

  const Standard* standard() const { return std::get_if<Standard>(&form); }
  const ModifierOnly* modifier_only() const { return std::get_if<ModifierOnly>(&form); }
  bool operator==(const HotkeySpec&) const = default;
};

class HotkeyError {
 public:
  enum class Kind { Registration, Thread, InvalidSpec };

  static HotkeyError registration(std::string text) { return {Kind::Registration, std::move(text)}; }
  static HotkeyError thread(std::string text) { return {Kind::Thread, std::move(text)}; }
  static HotkeyError invalid_spec(std::string text) { return {Kind::InvalidSpec, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The variant's fixed prefix followed by the text, e.g. "failed to register hotkey: <text>".
  std::string display() const;

  bool operator==(const HotkeyError&) const = default;

 private:
  HotkeyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

enum class HotkeyEvent : std::uint8_t { Pressed = 0, Released = 1, Toggle = 2, PasteLast = 3 };

// Pure: no system call. InvalidSpec texts: "at least one modifier required", "modifier-only hotkeys
// require at least two modifiers", "unknown key: '<key>'".
std::expected<HotkeySpec, HotkeyError> parse_hotkey_spec(const HotkeyConfig& binding);

}  // namespace kestavion_hotkey
