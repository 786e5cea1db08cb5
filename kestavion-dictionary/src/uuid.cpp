/*
 * Turns 16-byte identifiers into text and back, makes random ones and hashes them. Parsing picks
 * the accepted form by text length, strips any wrapper and hands the rest to one digit reader,
 * which returns either the value or an error message. Output is the lowercase hyphenated form,
 * which parsing accepts again.
 */
#include "kestavion_dictionary/uuid.hpp"

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>
#include <sys/random.h>

namespace kestavion_dictionary {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hexadecimal digits, with hyphens allowed only at the positions of the 8-4-4-4-12 groups
// when `hyphenated` is true.
std::expected<Uuid, std::string> parse_digits(std::string_view s, bool hyphenated, std::size_t offset) {
  Uuid u;
  std::size_t digit = 0;
  // Running digit totals at which each group ends. A hyphen moves to the next group, so at group 0
  // a ninth digit without a hyphen is refused.
  static constexpr std::size_t group_ends[] = {8, 12, 16, 20, 32};
  std::size_t group = 0;
  std::size_t group_len = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (hyphenated && c == '-') {
      const std::size_t expected = group == 0 ? 8 : (group == 4 ? 12 : 4);
      if (group >= 4 || group_len != expected) {
        return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}", group + 1,
                                           expected, group_len));
      }
      ++group;
      group_len = 0;
      continue;
    }
    const int v = hex_value(c);
    if (v < 0 || digit >= 32) {
      // The position is 1-based in the caller's full text: after the nine-character URN prefix,
      // index 0 is reported as 10.
      return std::unexpected(fmt::format("invalid character: expected [0-9a-fA-F-], found `{}` at {}", c, offset + i + 1));
    }
    if (hyphenated && digit >= group_ends[group]) {
      return std::unexpected(fmt::format("invalid group length in group {}", group + 1));
    }
    // The even digit fills the high half and the odd one the low half, so "a7" gives 0xA0, then
    // 0xA7. OR only sets bits, so each byte must start at zero.
    u.bytes[digit / 2] = static_cast<std::uint8_t>(u.bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
    ++group_len;
  }
  if (digit != 32 || (hyphenated && group != 4)) {
    return std::unexpected(std::string("invalid group count or length"));
  }
  return u;
}

}  // namespace

Uuid Uuid::new_v4() {
  Uuid u;
  std::size_t got = 0;
  while (got < u.bytes.size()) {
    // A call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what has arrived.
    const ssize_t n = ::getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("operating system random source failed");
    }
    got += static_cast<std::size_t>(n);
  }
  // Runs after the fill, which would overwrite these bits: version 4 and the variant, so 0xFF
  // becomes 0x4F here and 0xBF in byte 8.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32: return parse_digits(text, false, 0);
    case 36: return parse_digits(text, true, 0);
    case 38:
      if (text.front() != '{' || text.back() != '}') {
        return std::unexpected(std::string("invalid character: expected `{` and `}` around the UUID"));
      }
      return parse_digits(text.substr(1, 36), true, 1);
    case 45:
      if (text.substr(0, 9) != "urn:uuid:") {
        return std::unexpected(std::string("invalid character: expected the prefix `urn:uuid:`"));
      }
      return parse_digits(text.substr(9), true, 9);
    default:
      return std::unexpected(
          fmt::format("invalid length: expected length 32, 36, 38 or 45, found {}", text.size()));
  }
}

std::string Uuid::to_string() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[bytes[i] >> 4]);
    s.push_back(hex[bytes[i] & 0x0F]);
  }
  return s;
}

std::size_t UuidHash::operator()(const Uuid& u) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  // Multiplying one half first keeps identical halves from cancelling to zero under XOR.
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

}  // namespace kestavion_dictionary
