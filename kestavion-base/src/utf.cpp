/*
 * Converts between UTF-8 and UTF-16 and offers trimming, word counting and lower-casing on UTF-8
 * text. The two decoders take one code point at a time and move the caller's index on even when
 * they fail, so the loops built on them always end. Strict conversions give up at the first
 * ill-formed input, while the lossy ones put U+FFFD in its place and go on.
 */
#include "kestavion_base/utf.hpp"

#include <cstdint>

namespace kestavion_base::utf {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

// Requires i < s.size(). On success i moves past the sequence; on failure it moves one byte and cp
// must not be used. A sequence cut short after E2 82 therefore fails twice, and the lossy
// conversion writes two replacement characters.
bool decode_utf8(std::string_view s, size_t& i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  int len = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else { ++i; return false; }
  if (i + len > s.size()) { ++i; return false; }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) { ++i; return false; }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 gives 0, below the minimum 0x80), values past the Unicode range,
  // and surrogates such as ED A0 80, which gives 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return false; }
  i += len;
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // U+1F600 becomes 0xF600 here; its upper bits 0x3D give D83D and its lower ten bits 0x200 give
    // DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Decodes one code point of UTF-16; false for an unpaired surrogate.
bool decode_utf16(std::u16string_view s, size_t& i, char32_t& cp) {
  const char16_t u = s[i];
  if (u >= 0xD800 && u <= 0xDBFF) {
    if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i += 2;
      return true;
    }
    ++i;
    return false;
  }
  if (u >= 0xDC00 && u <= 0xDFFF) {
    ++i;
    return false;
  }
  cp = u;
  ++i;
  return true;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}


bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  char32_t cp;
  while (i < s.size())
    if (!decode_utf8(s, i, cp)) return false;
  return true;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view s) {
  std::u16string out;
  // Enough for the whole result, since no UTF-8 sequence yields more UTF-16 units than it has
  // bytes.
  out.reserve(s.size());
  size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    if (!decode_utf8(s, i, cp)) return std::nullopt;
    append_utf16(out, cp);
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  char32_t cp;
  while (i < s.size()) {
    if (!decode_utf16(s, i, cp)) return std::nullopt;
    append_utf8(out, cp);
  }
  return out;
}

std::u16string utf8_to_utf16_lossy(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  char32_t cp;
  while (i < s.size()) append_utf16(out, decode_utf8(s, i, cp) ? cp : kReplacement);
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  char32_t cp;
  while (i < s.size()) append_utf8(out, decode_utf16(s, i, cp) ? cp : kReplacement);
  return out;
}

// Returns a view into the caller's text, so that text must outlive the result. An ill-formed byte
// counts as non-space and stops the trimming on either side.
std::string_view trim(std::string_view s) {
  // Leading.
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    char32_t cp;
    if (!decode_utf8(s, j, cp) || !is_white_space(cp)) break;
    i = j;
  }
  s.remove_prefix(i);
  // Trailing: walk forward, remembering where the last non-space ends.
  size_t end = 0;
  i = 0;
  while (i < s.size()) {
    char32_t cp;
    const bool ok = decode_utf8(s, i, cp);
    // Spaces inside the text are kept because a later non-space moves end past them: "a b " sets
    // end to 1, then to 3.
    if (!ok || !is_white_space(cp)) end = i;
  }
  return s.substr(0, end);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::size_t count_words(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    // An ill-formed byte counts as part of a word, not as a gap.
    const bool space = decode_utf8(s, i, cp) && is_white_space(cp);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// Bytes of multi-byte UTF-8 sequences are 0x80 or higher, so they stay unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace kestavion_base::utf
