// Full Unicode lower-casing for the duplicate-trigger test. The simple mappings come from the C
// library's C.UTF-8 locale; the only unconditional full mapping that differs from the simple one
// (U+0130 to "i" + U+0307) and the final-sigma rule are added here, with the Cased and
// Case_Ignorable properties taken from PCRE2.
#include "kestavion_snippets/local.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <locale.h>
#include <wctype.h>

#include <string>
#include <vector>

namespace kestavion_snippets {

namespace {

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
    append_utf8(utf8, cp);
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(utf8.data()), utf8.size(), 0, 0, md_, nullptr) >= 0;
  }

  static void append_utf8(std::string& out, char32_t cp) {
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

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* md_ = nullptr;
};

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = 1;
    char32_t cp = b0;
    if (b0 >= 0xF0) { len = 4; cp = b0 & 0x07; }
    else if (b0 >= 0xE0) { len = 3; cp = b0 & 0x0F; }
    else if (b0 >= 0xC0) { len = 2; cp = b0 & 0x1F; }
    if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (len == 1 && b0 >= 0x80) cp = 0xFFFD;
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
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
      PropertyTest::append_utf8(out, is_word_final(cps, i) ? 0x03C2 : 0x03C3);
    } else if (cp < 0x80) {
      out.push_back(static_cast<char>((cp >= 'A' && cp <= 'Z') ? cp + 32 : cp));
    } else {
      PropertyTest::append_utf8(out, simple_lower(cp));
    }
  }
  return out;
}

}  // namespace kestavion_snippets
