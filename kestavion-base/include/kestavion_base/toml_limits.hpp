#pragma once
// Bounds checked on TOML text before it is parsed.
//
// toml++ builds one nested table per dotted-key segment and per bracket, and parses and frees them
// recursively; a hostile file could nest deep enough to exhaust the stack. The check looks (outside
// strings and comments) at the deepest bracket nesting and the dots on any one line: a key or table
// header never spans lines, so this bounds the depth, while a file may hold any number of ordinary
// lines with dots (unknown tables, fractions) and still read.
//
//   if (!kestavion_base::toml_limits::nesting_is_bounded(text)) return "nested too deeply";
#include <cstddef>
#include <string_view>

namespace kestavion_base::toml_limits {

inline constexpr std::size_t kMaxBracketDepth = 32;
inline constexpr std::size_t kMaxDotsPerLine = 256;

bool nesting_is_bounded(std::string_view text);

}  // namespace kestavion_base::toml_limits
