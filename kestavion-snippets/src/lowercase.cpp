// Full Unicode lower-casing for the duplicate-trigger test. The simple mappings come from the C
// library's C.UTF-8 locale; the only unconditional full mapping that differs from the simple one
// (U+0130 to "i" + U+0307) and the final-sigma rule are added here, with the Cased and
// Case_Ignorable properties taken from PCRE2.
#include "kestavion_snippets/local.hpp"

#include "kestavion_base/utf.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <locale.h>
#include <wctype.h>

#include <string>
#include <vector>

namespace kestavion_snippets {

namespace {

namespace utf = kestavion_base::utf;

class PropertyTest {
 public:
  explicit PropertyTest(std::string_view klass) {
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(klass.data()), klass.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &err, &off, nullptr);
    md_ = pcre2_match_data_create(1, nullptr);
  }
  ~PropertyTest() {
    pcre2_match_data_free(md_);
    pcre2_code_free(code_);
  }
  PropertyTest(const PropertyTest&) = delete;
  PropertyTest& operator=(const PropertyTest&) = delete;

  // Not thread-safe on its own: callers hold a thread_local instance.
  bool test(char32_t cp) {
    if (!code_) return false;
    std::string utf8;
    utf::append_utf8(utf8, cp);
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(utf8.data()), utf8.size(), 0, 0, md_, nullptr) >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* md_ = nullptr;
};

// Each ill-formed byte becomes U+FFFD.
std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    out.push_back(utf::decode_utf8(s, i, cp) ? cp : 0xFFFD);
  }
  return out;
}

locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t simple_lower(char32_t cp) {
  const locale_t loc = utf8_locale();
  if (!loc) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

bool cased(char32_t cp) {
  thread_local PropertyTest t("\\p{Cased}");
  return t.test(cp);
}

bool case_ignorable(char32_t cp) {
  thread_local PropertyTest t("\\p{Case_Ignorable}");
  return t.test(cp);
}

// Final sigma: preceded by a cased letter and not followed by one, case-ignorable characters
// skipped on both sides.
bool is_word_final(const std::vector<char32_t>& cps, std::size_t i) {
  bool cased_before = false;
  for (std::size_t k = i; k-- > 0;) {
    if (case_ignorable(cps[k])) continue;
    cased_before = cased(cps[k]);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t k = i + 1; k < cps.size(); ++k) {
    if (case_ignorable(cps[k])) continue;
    return !cased(cps[k]);
  }
  return true;
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  const auto cps = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp == 0x0130) {
      out += "i\xCC\x87";  // i + U+0307 COMBINING DOT ABOVE
    } else if (cp == 0x03A3) {
      utf::append_utf8(out, is_word_final(cps, i) ? 0x03C2 : 0x03C3);
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>((cp >= 'A' && cp <= 'Z') ? cp + 32 : cp));
    } else {
      utf::append_utf8(out, simple_lower(cp));
    }
  }
  return out;
}

}  // namespace kestavion_snippets
