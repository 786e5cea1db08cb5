// Parsing of stored bindings into what RegisterHotKey (or the key-state poller) needs.
#include "kestavion_hotkey/hotkey_spec.hpp"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string_view>

namespace kestavion_hotkey {

std::string HotkeyError::display() const {
  switch (kind_) {
    case Kind::Registration: return fmt::format("failed to register hotkey: {}", text_);
    case Kind::Thread: return fmt::format("thread setup failed: {}", text_);
    case Kind::InvalidSpec: return fmt::format("invalid hotkey spec: {}", text_);
  }
  // A kind without its own case yields the bare text, with no prefix.
  return text_;
}

// Gives log text such as ["Ctrl", "Win"]; quotes, backslashes and control characters are escaped
// so that a stored name cannot break up the list or the line.
std::string format_modifier_list(const std::vector<std::string>& modifiers) {
  std::string out = "[";
  for (std::size_t i = 0; i < modifiers.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : modifiers[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
          } else {
            out += c;
          }
      }
    }
    out += '"';
  }
  out += "]";
  return out;
}

namespace {

// An unsigned 32-bit decimal: one optional leading '+', then digits only (leading zeros allowed).
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  // Both checks are needed: 4294967296 is reported through ec, while "12x" parses as 12 and only
  // shows in end stopping early.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The key must not be empty, because front() is read; parse_hotkey_spec deals with an empty key
// before calling this.
std::optional<std::uint32_t> virtual_key(std::string_view key) {
  if (key.size() == 1) {
    const char c = key.front();
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<std::uint32_t>(c);
    return std::nullopt;
  }
  if (key.front() == 'F') {
    // F1 gives 112 and F24 gives 135; F0 and F25 fall through and end as unknown keys. A lone "F"
    // was already taken as the letter above.
    if (auto n = parse_u32(key.substr(1)); n && *n >= 1 && *n <= 24) return 111 + *n;
  }
  if (key == "Esc" || key == "Escape") return 27;
  if (key == "Tab") return 9;
  if (key == "Enter" || key == "Return") return 13;
  if (key == "Space") return 32;
  return std::nullopt;
}

}  // namespace

std::expected<HotkeySpec, HotkeyError> parse_hotkey_spec(const HotkeyConfig& binding) {
  std::uint32_t mask = 0;
  // Unknown names add no bit and raise no error here; a list made up only of them is refused by
  // the mask test below.
  for (const auto& name : binding.modifiers) {
    if (name == "Alt") mask |= kModAlt;
    else if (name == "Ctrl") mask |= kModCtrl;
    else if (name == "Shift") mask |= kModShift;
    else if (name == "Win") mask |= kModWin;
  }
  if (binding.modifiers.empty() || mask == 0) {
    return std::unexpected(HotkeyError::invalid_spec("at least one modifier required"));
  }
  if (binding.key.empty()) {
    if (binding.modifiers.size() == 1) {
      return std::unexpected(HotkeyError::invalid_spec("modifier-only hotkeys require at least two modifiers"));
    }
    // The chord keeps the names rather than the mask, since the push-to-talk loop polls each
    // modifier by its name.
    return HotkeySpec{HotkeySpec::ModifierOnly{binding.modifiers}};
  }
  auto vk = virtual_key(binding.key);
  if (!vk) return std::unexpected(HotkeyError::invalid_spec(fmt::format("unknown key: '{}'", binding.key)));
  return HotkeySpec{HotkeySpec::Standard{mask, *vk}};
}

}  // namespace kestavion_hotkey
