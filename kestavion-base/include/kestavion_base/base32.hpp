#pragma once
// Crockford's Base32: the alphabet "0123456789ABCDEFGHJKMNPQRSTVWXYZ" (no I, L, O, U), five bits
// per character, most significant bit first, no padding and no check character.
//
// Decoding is strict: upper-case alphabet characters only (no lower case, no look-alike letters,
// no hyphens or spaces), a length that some byte string encodes to, and zero bits left over in the
// last character.
//
//   kestavion_base::base32::encode(fifteen_bytes)   // 24 characters
#include "kestavion_base/base64.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_base::base32 {

inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The Base64 decoder's error and texts; Base32 has no padding, so never InvalidPadding.
using DecodeError = base64::DecodeError;

std::string encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text);

}  // namespace kestavion_base::base32
