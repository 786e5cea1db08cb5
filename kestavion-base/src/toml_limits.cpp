/*
 * Walks TOML text once with a small state machine and tells whether its nesting stays within the
 * limits, without parsing values. Brackets and dots count only in the Normal state; strings and
 * comments have states that ignore them until they end. The first count above its limit ends the
 * walk with false.
 */
#include "kestavion_base/toml_limits.hpp"

namespace kestavion_base::toml_limits {

bool nesting_is_bounded(std::string_view s) {
  enum class State { Normal, Comment, Basic, Literal, MultiBasic, MultiLiteral };
  State state = State::Normal;
  std::size_t depth = 0;
  std::size_t dots = 0;
  const auto run_of = [&](std::size_t i, char q) {
    std::size_t n = 0;
    while (i + n < s.size() && s[i + n] == q) ++n;
    return n;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (state) {
      case State::Normal:
        if (c == '#') {
          state = State::Comment;
        } else if (c == '"' || c == '\'') {
          const std::size_t n = run_of(i, c);
          if (n >= 3) {
            state = c == '"' ? State::MultiBasic : State::MultiLiteral;
            // Skips the other two opening quotes. Six quotes in a row thus open a string with the
            // first three, and the next three close it.
            i += 2;
          } else {
            state = c == '"' ? State::Basic : State::Literal;
          }
        } else if (c == '[' || c == '{') {
          if (++depth > kMaxBracketDepth) return false;
        } else if (c == ']' || c == '}') {
          if (depth > 0) --depth;
        } else if (c == '.') {
          if (++dots > kMaxDotsPerLine) return false;
        } else if (c == '\n') {
          dots = 0;
        }
        break;
      case State::Comment:
        if (c == '\n') {
          state = State::Normal;
          dots = 0;
        }
        break;
      case State::Basic:
        // Skips the escaped character, so an escaped quote does not close the string.
        if (c == '\\') ++i;
        else if (c == '"' || c == '\n') state = State::Normal;
        break;
      case State::Literal:
        if (c == '\'' || c == '\n') state = State::Normal;
        break;
      case State::MultiBasic:
      case State::MultiLiteral: {
        const char q = state == State::MultiBasic ? '"' : '\'';
        if (state == State::MultiBasic && c == '\\') {
          ++i;
        } else if (c == q) {
          const std::size_t n = run_of(i, q);
          if (n >= 3) state = State::Normal;  // up to two quotes before the closing three belong to the text
          // Steps over the whole run: with five quotes i grows by 4 and the loop adds the last
          // step.
          i += n - 1;
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace kestavion_base::toml_limits
