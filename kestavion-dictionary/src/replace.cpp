#include "kestavion_dictionary/replace.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <mutex>
#include <string_view>
#include <unordered_map>

namespace kestavion_dictionary::replace {

namespace {

// The word characters of the boundary: Alphabetic, marks, decimal digits, connector punctuation
// and the join controls.
constexpr std::string_view kWordClass = "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";

constexpr std::uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;

pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }

// One match-data block per thread; the patterns have no groups, so one pair of offsets suffices.
pcre2_match_data* match_data() {
  struct Holder {
    pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
    ~Holder() { pcre2_match_data_free(md); }
  };
  thread_local Holder holder;
  return holder.md;
}

std::size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Tells whether the character at a byte offset is a word character.
class WordClassifier {
 public:
  WordClassifier() {
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kWordClass.data()), kWordClass.size(),
                          kCompileOptions | PCRE2_ANCHORED, &err, &off, nullptr);
  }
  ~WordClassifier() { pcre2_code_free(code_); }

  bool is_word_at(std::string_view text, std::size_t offset) const {
    if (!code_) return false;
    pcre2_match_data* md = match_data();
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, 0, md, nullptr);
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

const WordClassifier& classifier() {
  static const WordClassifier c;
  return c;
}

struct Cache {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const Pattern>> patterns;
  // The same patterns by record (flags and search text): a record seen before costs one lookup of
  // its short text, not the building of its pattern (escaping, word tests, the long word class).
  std::unordered_map<std::string, std::shared_ptr<const Pattern>> records;
  std::uint64_t compiled = 0;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Bounds the cache: a dictionary edited over a long run leaves old patterns behind.
constexpr std::size_t kMaxCachedPatterns = 20000;

}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    switch (c) {
      case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|': case '[':
      case ']': case '{': case '}': case '^': case '$': case '#': case '&': case '-': case '~':
        out.push_back('\\');
        break;
      default: break;
    }
    out.push_back(c);
  }
  return out;
}

std::string build_pattern(std::string_view search, bool word_boundary) {
  std::string escaped = escape(search);
  if (!word_boundary) return escaped;
  const std::string w(kWordClass);
  if (search.empty()) {
    // A boundary on its own: between a word character and a non-word character or an end.
    return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
  }
  // Since the text between the assertions is literal, each boundary reduces to one look-around:
  // before a word character the preceding one must not be one, before any other character it must.
  std::size_t last = search.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(search[last]) & 0xC0) == 0x80) --last;
  const bool first_word = classifier().is_word_at(search, 0);
  const bool last_word = classifier().is_word_at(search, last);
  std::string p;
  p.reserve(escaped.size() + 2 * w.size() + 12);
  p += first_word ? "(?<!" : "(?<=";
  p += w;
  p += ')';
  p += escaped;
  p += last_word ? "(?!" : "(?=";
  p += w;
  p += ')';
  return p;
}

Pattern::~Pattern() { pcre2_code_free(code_of(code_)); }

bool Pattern::find(std::string_view text, std::size_t start, std::size_t& match_start, std::size_t& match_end) const {
  if (start > text.size()) return false;
  pcre2_match_data* md = match_data();
  const int rc =
      pcre2_match(code_of(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, md, nullptr);
  if (rc < 0) return false;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  match_start = ov[0];
  match_end = ov[1];
  return true;
}

bool Pattern::replace_all(std::string& text, std::string_view insert) const {
  std::size_t s = 0;
  std::size_t e = 0;
  if (!find(text, 0, s, e)) return false;
  std::string out;
  out.reserve(text.size() + insert.size());
  std::size_t copied = 0;
  for (;;) {
    out.append(text, copied, s - copied);
    out.append(insert);
    copied = e;
    std::size_t next = e;
    if (e == s) {
      // An empty match: move on by one character so the search makes progress; the character
      // itself is copied with the next stretch of text.
      if (e >= text.size()) break;
      next = e + utf8_len(static_cast<unsigned char>(text[e]));
      if (next > text.size()) next = text.size();
    }
    if (!find(text, next, s, e)) break;
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return true;
}

std::expected<std::shared_ptr<const Pattern>, RegexError> compile(std::string_view pattern, bool case_sensitive) {
  std::string key;
  key.reserve(pattern.size() + 1);
  key.push_back(case_sensitive ? 'c' : 'i');
  key.append(pattern);
  auto& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.patterns.find(key); it != c.patterns.end()) return it->second;
  }
  int err = 0;
  PCRE2_SIZE offset = 0;
  const std::uint32_t options = kCompileOptions | (case_sensitive ? 0u : PCRE2_CASELESS);
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    const int n = pcre2_get_error_message(err, buf, sizeof buf);
    std::string message = n > 0 ? std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n))
                                : std::string("unknown error");
    return std::unexpected(RegexError{std::move(message)});
  }
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // interpreter fallback when JIT is unavailable
  std::shared_ptr<const Pattern> compiled(new Pattern(code));
  std::lock_guard lock(c.mutex);
  ++c.compiled;
  if (c.patterns.size() >= kMaxCachedPatterns) c.patterns.clear();
  c.patterns.emplace(std::move(key), compiled);
  return compiled;
}

std::uint64_t patterns_compiled() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  return c.compiled;
}

std::expected<std::shared_ptr<const Pattern>, RegexError> compile_record(std::string_view search, bool case_sensitive,
                                                                         bool word_boundary) {
  std::string key;
  key.reserve(search.size() + 2);
  key.push_back(case_sensitive ? 'c' : 'i');
  key.push_back(word_boundary ? 'w' : '-');
  key.append(search);
  auto& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.records.find(key); it != c.records.end()) return it->second;
  }
  auto compiled = compile(build_pattern(search, word_boundary), case_sensitive);
  if (!compiled) return compiled;
  std::lock_guard lock(c.mutex);
  if (c.records.size() >= kMaxCachedPatterns) c.records.clear();
  c.records.emplace(std::move(key), *compiled);
  return compiled;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace kestavion_dictionary::replace
