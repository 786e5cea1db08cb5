#pragma once
// The hint list sent with a transcription: at most 96 single words, no two equal ignoring case.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kestavion_llm_mistral {

inline constexpr std::size_t MAX_CONTEXT_BIAS_TERMS = 96;

// The fixed terms that open every list, in order.
std::vector<std::string> fixed_bias_terms();

// What the hint list reads of a dictionary entry.
struct BiasSource {
  std::string_view from;  // the spoken form
  std::string_view to;    // the written form
  std::uint64_t hit_count = 0;
};

// Appends the trimmed term unless the list is full, the term is blank, holds white space or a
// comma, or its lower-case form was seen already.
void push_bias_term(std::string_view term, std::vector<std::string>& list, std::unordered_set<std::string>& seen);

// The fixed terms, then the persona's terms, then the written and spoken forms of the entries
// by hit count, most used first (equal counts keep their order).
std::vector<std::string> build_context_bias(const std::vector<std::string>& persona_terms,
                                            std::vector<BiasSource> entries);

// Any list of dictionary records with `from`, `to` and `hit_count`.
template <class Entries>
  requires requires(const Entries& e) { e.begin()->from; e.begin()->to; e.begin()->hit_count; }
std::vector<std::string> build_context_bias(const std::vector<std::string>& persona_terms, const Entries& entries) {
  std::vector<BiasSource> sources;
  for (const auto& e : entries) sources.push_back({e.from, e.to, static_cast<std::uint64_t>(e.hit_count)});
  return build_context_bias(persona_terms, std::move(sources));
}

}  // namespace kestavion_llm_mistral
