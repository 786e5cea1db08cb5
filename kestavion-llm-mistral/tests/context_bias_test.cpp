/*
 * Checks the order, filtering and length limit of the hint list that build_context_bias makes from
 * persona terms and dictionary entries. Expected lists come from with_fixed, which puts the four
 * fixed terms in front.
 */
#include "kestavion_llm_mistral/context_bias.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kestavion_llm_mistral::build_context_bias;
using kestavion_llm_mistral::fixed_bias_terms;

namespace {
struct Entry {
  std::string from;
  std::string to;
  uint64_t hit_count = 0;
};
using List = std::vector<std::string>;

List with_fixed(List extra) {
  auto l = fixed_bias_terms();
  l.insert(l.end(), extra.begin(), extra.end());
  return l;
}
}  // namespace

TEST(ContextBias, FixedTermsFirstThenPersonaTermsChecked) {
  EXPECT_EQ(build_context_bias({}, std::vector<Entry>{}).size(), 4u);
  EXPECT_EQ(fixed_bias_terms()[0], "Kestavion");
  EXPECT_EQ(fixed_bias_terms()[1], "Voxtral");
  EXPECT_EQ(fixed_bias_terms()[2], "Mistral");
  // "mistral" repeats a fixed term in another case and "äpfel" repeats "ÄPFEL"; terms with an
  // inner blank (the no-break space too) or a comma drop out.
  const List persona = {"mistral", "zwei Worte", "a,b", "  Trimmed\t", "", "   ", "ÄPFEL", "äpfel", "Nbsp\u00a0x"};
  EXPECT_EQ(build_context_bias(persona, std::vector<Entry>{}), with_fixed({"Trimmed", "ÄPFEL"}));
}

TEST(ContextBias, DictionaryEntriesByHitCountWrittenFormFirst) {
  const std::vector<Entry> entries = {
      {"kubernetes", "Kubernetes", 1},  // same word twice: only the written form
      {"VOXTRAL", "Voxtral", 9},        // both forms equal a fixed term
      {"ka es", "K8s", 5},              // spoken form with a blank
      {"jay son", "JSON", 5},
      {"postgres", "PostgreSQL", 0},
  };
  // K8s and JSON tie at 5 hits and keep their given order; "jay son" falls out for its blank.
  EXPECT_EQ(build_context_bias({"Eigen"}, entries), with_fixed({"Eigen", "K8s", "JSON", "Kubernetes", "PostgreSQL", "postgres"}));
}

TEST(ContextBias, StopsAtNinetySixTerms) {
  std::vector<Entry> entries;
  for (int i = 0; i < 200; ++i) entries.push_back({"s" + std::to_string(i), "w" + std::to_string(i), 0});
  const auto list = build_context_bias({}, entries);
  ASSERT_EQ(list.size(), 96u);
  EXPECT_EQ(list[4], "w0");
  EXPECT_EQ(list[5], "s0");
  // After 4 fixed terms, 92 places hold 46 pairs, w0/s0 to w45/s45.
  EXPECT_EQ(list[95], "s45");
}
