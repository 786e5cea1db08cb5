/*
 * Converts bytes to padded Base64 text and back, with kValues as the reverse of kAlphabet. encode
 * works on groups of three bytes and pads the last group with "=". decode validates symbols,
 * padding, length and unused bits first, so its final loop can look up values without checking
 * them. A refusal carries the byte and offset, or the length, that display puts into words.
 */
#include "kestavion_base/base64.hpp"

#include "alphabet.hpp"

#include <fmt/format.h>

#include <array>

namespace kestavion_base::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr auto kValues = codec::symbol_values(kAlphabet);

}  // namespace

std::string DecodeError::display() const {
  switch (kind) {
    case Kind::InvalidSymbol: return fmt::format("Invalid symbol {}, offset {}.", symbol, offset);
    case Kind::InvalidLength: return fmt::format("Invalid input length: {}", length);
    case Kind::InvalidLastSymbol: return fmt::format("Invalid last symbol {}, offset {}.", symbol, offset);
    case Kind::InvalidPadding: return "Invalid padding";
  }
  return {};
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero: the single byte 0x4D gives the values 19 and 16, so "TQ==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
  // Symbols run up to the first "="; everything from there on must be padding.
  std::size_t symbols = text.find('=');
  if (symbols == std::string_view::npos) symbols = text.size();
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (kValues[b] == codec::kNoSymbol) return std::unexpected(DecodeError{DecodeError::Kind::InvalidSymbol, b, i, 0});
  }
  for (std::size_t i = symbols; i < text.size(); ++i) {
    // Nothing but padding may follow the first "=".
    if (text[i] != '=') return std::unexpected(DecodeError{DecodeError::Kind::InvalidSymbol, static_cast<std::uint8_t>(text[i]), i, 0});
  }
  // One symbol over a group of four holds six bits, too few for a byte. The error reports the
  // count of symbols, without the padding.
  if (symbols % 4 == 1) return std::unexpected(DecodeError{DecodeError::Kind::InvalidLength, 0, 0, symbols});
  // Padding is required and must be exact: two symbols over need "==", three need "=", none need
  // nothing. "TQ" alone is refused.
  if (text.size() - symbols != (4 - symbols % 4) % 4) return std::unexpected(DecodeError{DecodeError::Kind::InvalidPadding});
  if (symbols % 4 != 0) {
    const auto last = static_cast<std::uint8_t>(text[symbols - 1]);
    // Two symbols carry 12 bits for one byte, leaving 4 unused; three carry 18 for two bytes,
    // leaving 2. "TR==" is refused because R is 17, whose low four bits are not zero.
    const std::uint8_t unused_bits = symbols % 4 == 2 ? 0x0F : 0x03;
    if (kValues[last] & unused_bits)
      return std::unexpected(DecodeError{DecodeError::Kind::InvalidLastSymbol, last, symbols - 1, 0});
  }

  std::vector<std::uint8_t> out;
  // Three bytes for each full group, and room for the two that a partial group can add.
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | kValues[static_cast<std::uint8_t>(text[i])];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps only the bits not yet written, so acc stays within twelve bits however long the text
      // is.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace kestavion_base::base64
