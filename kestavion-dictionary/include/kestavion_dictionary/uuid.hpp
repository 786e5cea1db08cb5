#pragma once
// Record ids: random version-4 UUIDs, written as 36-character lower-case hyphenated text.
// Reading accepts 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in curly
// braces and after "urn:uuid:", with digits in either case; version and variant bits are not
// checked.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kestavion_dictionary {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A random version-4 UUID from the operating system's random source.
  static Uuid new_v4();
  // The UUID, or a short reason why the text is none ("invalid length: ...", "invalid character: ...").
  static std::expected<Uuid, std::string> parse(std::string_view text);

  std::string to_string() const;

  auto operator<=>(const Uuid&) const = default;
};

struct UuidHash {
  std::size_t operator()(const Uuid& u) const noexcept;
};

}  // namespace kestavion_dictionary

template <>
struct std::hash<kestavion_dictionary::Uuid> : kestavion_dictionary::UuidHash {};
