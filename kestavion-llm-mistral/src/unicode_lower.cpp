/*
 * Lower-cases UTF-8 one code point at a time, giving the hint list its key for finding duplicates.
 */
#include "unicode_lower.hpp"

#include "kestavion_base/utf.hpp"

#include <locale.h>
#include <wctype.h>

namespace kestavion_llm_mistral::detail {

std::string unicode_lower(std::string_view s) {
  namespace utf = kestavion_base::utf;
  // Created once, on the first call, and kept; if newlocale fails, only A to Z are lowered below.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    if (!utf::decode_utf8(s, i, cp)) cp = 0xFFFD;  // each ill-formed byte
    if (loc) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    } else if (cp >= 'A' && cp <= 'Z') {
      cp += 'a' - 'A';
    }
    utf::append_utf8(out, cp);
  }
  return out;
}

}  // namespace kestavion_llm_mistral::detail
