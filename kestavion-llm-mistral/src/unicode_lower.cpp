#include "unicode_lower.hpp"

#include "kestavion_base/utf.hpp"

#include <locale.h>
#include <wctype.h>

namespace kestavion_llm_mistral::detail {

std::string unicode_lower(std::string_view s) {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  const auto u16 = kestavion_base::utf::utf8_to_utf16_lossy(s);
  std::u32string cps;
  for (size_t i = 0; i < u16.size(); ++i) {
    char32_t cp = u16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < u16.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (u16[i + 1] - 0xDC00);
      ++i;
    }
    if (loc) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    } else if (cp >= 'A' && cp <= 'Z') {
      cp += 'a' - 'A';
    }
    cps.push_back(cp);
  }
  std::u16string out16;
  for (char32_t cp : cps) {
    if (cp >= 0x10000) {
      out16.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out16.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out16.push_back(static_cast<char16_t>(cp));
    }
  }
  return kestavion_base::utf::utf16_to_utf8_lossy(out16);
}

}  // namespace kestavion_llm_mistral::detail
