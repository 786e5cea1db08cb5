/*
 * Converts bytes to unpadded Base32 text and back, five bits per symbol, where decode checks the
 * whole text before it builds any output and refuses set bits after the last whole byte, which
 * encode leaves zero.
 */
#include "kestavion_base/base32.hpp"

#include "alphabet.hpp"


#include <array>

namespace kestavion_base::base32 {
namespace {

constexpr auto kValues = codec::symbol_values(kAlphabet);

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const auto b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(acc >> bits) & 31];
    }
    // Drops the bits already written; at most four stay, so acc never holds more than twelve.
    acc &= (1u << bits) - 1;
  }
  // Fills the last symbol with zero bits on the right: the byte 0xFF gives 31, then its last three
  // bits 111 become 11100, symbol 28.
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (kValues[b] == codec::kNoSymbol) return std::unexpected(DecodeError{DecodeError::Kind::InvalidSymbol, b, i, 0});
  }
  // A last character holding five or more unused bits encodes nothing: lengths 1, 3 and 6 mod 8.
  const std::size_t tail = text.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6)
    return std::unexpected(DecodeError{DecodeError::Kind::InvalidLength, 0, 0, text.size()});
  // Bits beyond the last whole byte: 2 symbols hold 10 bits, so 2 are unused; 7 hold 35, so 3.
  const int unused = static_cast<int>(text.size() * 5 % 8);
  if (unused > 0) {
    const auto last = static_cast<std::uint8_t>(text.back());
    if (kValues[last] & ((1u << unused) - 1))
      return std::unexpected(DecodeError{DecodeError::Kind::InvalidLastSymbol, last, text.size() - 1, 0});
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    acc = (acc << 5) | kValues[static_cast<std::uint8_t>(c)];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace kestavion_base::base32
