#include "kestavion_core/hotkey_binding.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>

namespace kestavion_core::config {
namespace {

constexpr std::array<std::string_view, 4> kModifiers = {"Ctrl", "Alt", "Shift", "Win"};
constexpr std::array<std::string_view, 6> kNamedKeys = {"Esc", "Escape", "Tab", "Space", "Enter", "Return"};

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The text after "F" read as an unsigned 32-bit decimal (an optional leading "+", then digits
// only); valid when the value is 1 to 12.
bool is_function_key_number(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  return value >= 1 && value <= 12;
}

bool is_valid_key_name(std::string_view key) {
  if (key.size() == 1) return is_ascii_alnum(key.front());
  if (key.size() > 1 && key.front() == 'F') return is_function_key_number(key.substr(1));
  for (const auto named : kNamedKeys) {
    if (key == named) return true;
  }
  return false;
}

bool is_modifier(std::string_view name) {
  for (const auto m : kModifiers) {
    if (name == m) return true;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> validate_hotkey_binding(const std::vector<std::string>& modifiers,
                                                         std::string_view key) {
  if (modifiers.empty()) return std::unexpected(std::string("Mindestens ein Modifikator erforderlich."));
  for (const auto& m : modifiers) {
    if (!is_modifier(m)) {
      return std::unexpected(fmt::format("Ungültiger Modifikator: '{}'. Erlaubt: Ctrl, Alt, Shift, Win.", m));
    }
  }
  if (!key.empty() && !is_valid_key_name(key)) {
    return std::unexpected(fmt::format(
        "Ungültiger Tastenname: '{}'. Erlaubt: Buchstaben (A-Z), Ziffern (0-9), F1-F12, Space, Esc, Tab, Enter.",
        key));
  }
  if (key.empty() && modifiers.size() == 1) {
    return std::unexpected(std::string(
        "Hotkeys ohne Haupttaste benötigen mindestens zwei Modifikatoren, zum Beispiel Ctrl + Win."));
  }
  return {};
}

}  // namespace kestavion_core::config
