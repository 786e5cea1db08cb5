#pragma once
// UTF-8 / UTF-16 helpers. Text crosses the platform layer as UTF-16 (std::u16string), as on Windows.
#include <optional>
#include <string>
#include <string_view>

namespace kestavion_base::utf {

bool is_valid_utf8(std::string_view s);

// Decodes the code point that starts at s[i] and moves i past it. On an ill-formed sequence it
// returns false and moves i by one byte (so a caller can substitute U+FFFD and go on).
bool decode_utf8(std::string_view s, std::size_t& i, char32_t& cp);
// Appends the UTF-8 form of a code point (a scalar value).
void append_utf8(std::string& out, char32_t cp);
// True for the Unicode White_Space characters.
bool is_white_space(char32_t cp);

// Strict conversions: nullopt on ill-formed input (invalid UTF-8, unpaired surrogates).
std::optional<std::u16string> utf8_to_utf16(std::string_view s);
std::optional<std::string> utf16_to_utf8(std::u16string_view s);

// Lossy conversions: each ill-formed sequence or unpaired surrogate becomes U+FFFD.
std::u16string utf8_to_utf16_lossy(std::string_view s);
std::string utf16_to_utf8_lossy(std::u16string_view s);

// Unicode whitespace trimming (White_Space property), on UTF-8 text.
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);
// Number of pieces between runs of Unicode white space.
std::size_t count_words(std::string_view s);

// ASCII lower-casing (other bytes unchanged).
std::string ascii_lower(std::string_view s);

}  // namespace kestavion_base::utf
