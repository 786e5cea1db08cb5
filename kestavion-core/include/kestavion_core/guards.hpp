#pragma once
// Text checks of the dictation pipeline (log target kestavion_core::pipeline):
//
//   if (is_hallucination(transcript)) drop the dictation;
//   auto text = guard_rewrite_output(before_rewrite, clean_rewrite_output(answer));
//   inject(finalize_for_injection(text));
#include <array>
#include <string>
#include <string_view>

namespace kestavion_core {

// The phrases speech recognisers produce from silence or noise, lower case, in check order.
extern const std::array<std::string_view, 45> HALLUCINATION_PHRASES;

// True for a transcript that is empty, has nothing alphanumeric, or is (or begins with, within
// 50 bytes) one of the phrases, once white space and . , ! ? are stripped from both ends and it
// is lower-cased. Phrases shorter than 4 bytes only match exactly.
bool is_hallucination(std::string_view transcript);

// Tidies a chat model's answer: wrapper tags and "Output:"/"Ausgabe:" prefixes go, a blank is
// put after , ; : between letters and after . ! ? before a capital, "9.05 Uhr" becomes
// "9:05 Uhr" and "1.2.2024" becomes "01.02.2024"; trimmed.
std::string clean_rewrite_output(std::string_view text);

// The cleaned answer, or the trimmed text before the rewrite when the answer is empty, grew to
// more than 1.8 times a text of over 20 characters, or carries more than two chat-style markers
// (bold pairs, headings, rules, bullets). Dashes between blanks become commas.
std::string guard_rewrite_output(std::string_view raw, std::string_view out);

// Trailing white space removed and one blank appended; empty stays empty.
std::string finalize_for_injection(std::string_view text);

}  // namespace kestavion_core
