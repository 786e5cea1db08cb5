#include "guards_unicode.hpp"

#include "kestavion_base/utf.hpp"

#include <locale.h>
#include <wctype.h>

namespace kestavion_core::guards_unicode {
namespace {

locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_mark(char32_t cp) {
  // The main combining-mark blocks; enough for the word-boundary rule of times and dates.
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
         (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F);
}

}  // namespace

char32_t next(std::string_view s, size_t& pos) {
  char32_t cp = 0;
  return kestavion_base::utf::decode_utf8(s, pos, cp) ? cp : 0xFFFD;
}

bool is_alphabetic(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  const auto loc = utf8_locale();
  return loc && iswalpha_l(static_cast<wint_t>(cp), loc);
}

bool is_numeric(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  // Superscript and vulgar-fraction digits of Latin-1 are numeric too.
  if (cp == 0xB2 || cp == 0xB3 || cp == 0xB9 || (cp >= 0xBC && cp <= 0xBE)) return true;
  const auto loc = utf8_locale();
  return loc && (iswdigit_l(static_cast<wint_t>(cp), loc) || (iswalnum_l(static_cast<wint_t>(cp), loc) &&
                                                              !iswalpha_l(static_cast<wint_t>(cp), loc)));
}

bool is_upper(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  const auto loc = utf8_locale();
  return loc && iswupper_l(static_cast<wint_t>(cp), loc);
}

bool is_word(char32_t cp) {
  return is_alphabetic(cp) || is_numeric(cp) || is_mark(cp) || cp == '_' || cp == 0x203F || cp == 0x2040 ||
         cp == 0x2054 || cp == 0xFE33 || cp == 0xFE34 || (cp >= 0xFE4D && cp <= 0xFE4F) || cp == 0xFF3F ||
         cp == 0x200C || cp == 0x200D;
}

std::string to_lower(std::string_view s) {
  const auto loc = utf8_locale();
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = next(s, pos);
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (loc) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    kestavion_base::utf::append_utf8(out, cp);
  }
  return out;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t pos = 0; pos < s.size(); ++n) next(s, pos);
  return n;
}

}  // namespace kestavion_core::guards_unicode
