#pragma once
// Character classes and lower-casing for the transcript guards, on UTF-8 text.
// Properties come from the C library's C.UTF-8 tables (simple one-to-one case mapping).
#include <string>
#include <string_view>

namespace kestavion_core::guards_unicode {

// Decodes the code point at s[pos] and advances pos; an ill-formed byte gives U+FFFD.
char32_t next(std::string_view s, size_t& pos);

bool is_alphabetic(char32_t cp);
bool is_numeric(char32_t cp);
bool is_upper(char32_t cp);
// A character of `\w`: alphabetic, numeric, a combining mark, a connector punctuation or a joiner.
bool is_word(char32_t cp);

std::string to_lower(std::string_view s);
size_t char_count(std::string_view s);

}  // namespace kestavion_core::guards_unicode
