/*
 * Turns UTF-8 or Latin-1 bytes into bounded UTF-16 by passing one code point at a time through a
 * shared append step, whose false result ends the loop, so the output is cut at the first code
 * point that does not fit.
 */
#include "untrusted_text.hpp"

#include "kestavion_base/utf.hpp"

namespace kestavion_platform::real {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Appends one code point unless it is a control character or would pass the bound.
bool append(std::u16string& out, char32_t c, std::size_t max_units) {
  // True means "carry on", not "appended": a dropped control character uses no space and must not
  // end the caller's loop.
  if (is_control(c)) return true;
  const std::size_t units = c > 0xFFFF ? 2 : 1;
  if (out.size() + units > max_units) return false;
  if (units == 2) {
    // U+1F600 becomes 0xF600 here; its upper bits 0x3D give 0xD83D and its lower ten bits 0x200
    // give 0xDE00. The bound was checked for both units, so a pair is never split.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(c));
  }
  return true;
}

}  // namespace

std::u16string untrusted_utf8(std::string_view bytes, std::size_t max_units) {
  std::u16string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t c = 0;
    if (!kestavion_base::utf::decode_utf8(bytes, i, c)) c = 0xFFFD;
    if (!append(out, c, max_units)) break;
  }
  return out;
}

std::u16string untrusted_latin1(std::string_view bytes, std::size_t max_units) {
  std::u16string out;
  for (const char b : bytes) {
    // Without the unsigned cast, a byte such as 0xE9 would be negative where char is signed and
    // turn into a huge code point.
    if (!append(out, static_cast<unsigned char>(b), max_units)) break;
  }
  return out;
}

std::string untrusted_utf8_text(std::string_view bytes, std::size_t max_units) {
  return kestavion_base::utf::utf16_to_utf8_lossy(untrusted_utf8(bytes, max_units));
}

}  // namespace kestavion_platform::real
