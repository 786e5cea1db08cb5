#pragma once
// Base64 with the standard alphabet (RFC 4648: A-Z a-z 0-9 + /) and "=" padding.
//
// Encoding always pads. Decoding is strict: only alphabet characters followed by the canonical
// padding; white space, line breaks, a missing or extra "=", or non-zero bits left over in the
// last character are refused.
//
//   std::string text = kestavion_base::base64::encode(bytes);
//   auto back = kestavion_base::base64::decode(text);
//   if (!back) log(back.error().display());   // "Invalid symbol 10, offset 4."
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_base::base64 {

struct DecodeError {
  enum class Kind {
    InvalidSymbol,      // a byte outside the alphabet (or "=" before the end)
    InvalidLength,      // a number of symbols no byte string encodes to
    InvalidLastSymbol,  // the last symbol carries non-zero bits that encode nothing
    InvalidPadding,     // padding missing, too long, or where it cannot be
  };
  Kind kind = Kind::InvalidSymbol;
  std::uint8_t symbol = 0;   // InvalidSymbol, InvalidLastSymbol
  std::size_t offset = 0;    // InvalidSymbol, InvalidLastSymbol: zero-based position
  std::size_t length = 0;    // InvalidLength: the number of symbols before the padding

  // "Invalid symbol {}, offset {}.", "Invalid input length: {}", "Invalid last symbol {}, offset {}.",
  // "Invalid padding"
  std::string display() const;
  bool operator==(const DecodeError&) const = default;
};

std::string encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text);

}  // namespace kestavion_base::base64
