#pragma once
// The matching engine behind the dictionary and snippet passes (PCRE2, UTF + UCP).
//
// A search text is escaped into a literal pattern; with a word boundary it is wrapped in explicit
// look-arounds over the word characters Alphabetic, marks, decimal digits, connector punctuation
// and the join controls (PCRE2's own \b uses a different set). Caseless matching uses Unicode
// simple case folding (ä/Ä, k/K/Kelvin sign, σ/ς/Σ; ß never matches "ss"). Replacing finds the
// leftmost non-overlapping matches and inserts the replacement literally.
//
// Compiled patterns are cached process-wide by pattern text and flags, so an unchanged list costs
// no compilation on the next dictation; behaviour is the same as compiling anew.
#include "kestavion_dictionary/uuid.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_dictionary {

// The result of one replacement pass: the corrected text and the ids of the records that matched,
// each once, in the order the records were applied.
struct ApplyOutcome {
  std::string text;
  std::vector<Uuid> hits;

  bool operator==(const ApplyOutcome&) const = default;
};

namespace replace {

// The engine's refusal of a pattern (in practice only a pattern beyond its size limit).
struct RegexError {
  std::string message;
};

// Backslash before each of \ . + * ? ( ) | [ ] { } ^ $ # & - ~; everything else unchanged.
std::string escape(std::string_view text);

// The pattern of one record: the escaped text, between word-boundary assertions when asked.
std::string build_pattern(std::string_view search, bool word_boundary);

class Pattern {
 public:
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Finds the first match at or after `start`; false when there is none.
  bool find(std::string_view text, std::size_t start, std::size_t& match_start, std::size_t& match_end) const;

  // Replaces every match in `text` with `insert` (inserted literally). Returns false, leaving
  // `text` untouched, when nothing matched.
  bool replace_all(std::string& text, std::string_view insert) const;

 private:
  friend std::expected<std::shared_ptr<const Pattern>, RegexError> compile(std::string_view, bool);
  explicit Pattern(void* code) : code_(code) {}
  void* code_;  // pcre2_code_8*
};

// The compiled pattern (from the cache when the same text and flag were compiled before).
std::expected<std::shared_ptr<const Pattern>, RegexError> compile(std::string_view pattern, bool case_sensitive);

// Patterns compiled so far in this process (cache misses), for tests that check a warmed-up cache.
std::uint64_t patterns_compiled();

// Builds and compiles the pattern of one record.
std::expected<std::shared_ptr<const Pattern>, RegexError> compile_record(std::string_view search, bool case_sensitive,
                                                                         bool word_boundary);

// Number of Unicode scalar values (UTF-8 bytes that are not continuation bytes).
std::size_t char_count(std::string_view text);

}  // namespace replace
}  // namespace kestavion_dictionary
