/*
 * Fills one list in three passes, fixed terms, persona terms, then dictionary entries by use, with
 * a shared set of lower-cased forms to spot repeats. Terms after the fixed ones pass through
 * push_bias_term, which applies the limit, the single-word rule and the duplicate check. Earlier
 * sources therefore win both the free places and the spelling that is kept.
 */
#include "kestavion_llm_mistral/context_bias.hpp"

#include "kestavion_base/utf.hpp"
#include "unicode_lower.hpp"

#include <algorithm>

namespace kestavion_llm_mistral {
namespace {

// Unicode white space (the White_Space property), as UTF-8 sequences.
bool has_white_space_or_comma(std::string_view s) {
  if (s.find_first_of("\t\n\v\f\r ,") != std::string_view::npos) return true;
  static constexpr std::string_view others[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  return std::any_of(std::begin(others), std::end(others), [&](std::string_view w) { return s.find(w) != std::string_view::npos; });
}

}  // namespace

std::vector<std::string> fixed_bias_terms() {
  // The program's name, the two model families it talks to, and the engine that shows its pages.
  return {"Kestavion", "Voxtral", "Mistral", "Chromium"};
}

void push_bias_term(std::string_view term, std::vector<std::string>& list, std::unordered_set<std::string>& seen) {
  if (list.size() >= MAX_CONTEXT_BIAS_TERMS) return;
  const auto trimmed = kestavion_base::utf::trim(term);
  // A term of several words is dropped whole, not split: "New York" adds nothing.
  if (trimmed.empty() || has_white_space_or_comma(trimmed)) return;
  auto lower = detail::unicode_lower(trimmed);
  // The first spelling stays: after "Berlin", a later "BERLIN" finds "berlin" in the set and is
  // skipped.
  if (!seen.insert(std::move(lower)).second) return;
  list.emplace_back(trimmed);
}

std::vector<std::string> build_context_bias(const std::vector<std::string>& persona_terms, std::vector<BiasSource> entries) {
  std::vector<std::string> list;
  std::unordered_set<std::string> seen;
  for (auto& t : fixed_bias_terms()) {
    // Recorded here because these terms bypass push_bias_term; without it a persona term "voxtral"
    // would be listed again.
    seen.insert(detail::unicode_lower(t));
    list.push_back(std::move(t));
  }
  for (const auto& t : persona_terms) push_bias_term(t, list, seen);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const BiasSource& a, const BiasSource& b) { return a.hit_count > b.hit_count; });
  for (const auto& e : entries) {
    if (list.size() >= MAX_CONTEXT_BIAS_TERMS) break;
    // The written form goes first, so with 95 terms listed it takes the last place and the spoken
    // form is refused.
    push_bias_term(e.to, list, seen);
    push_bias_term(e.from, list, seen);
  }
  return list;
}

}  // namespace kestavion_llm_mistral
