#include "kestavion_base/toml_limits.hpp"

#include <gtest/gtest.h>

#include <string>

using kestavion_base::toml_limits::nesting_is_bounded;

namespace {

std::string dotted_key(std::size_t parts) {
  std::string key = "a";
  for (std::size_t i = 1; i < parts; ++i) key += ".a";
  return key + " = 1\n";
}

}  // namespace

TEST(TomlLimits, RefusesDeepNestingOnlyOutsideStringsAndComments) {
  struct Case {
    const char* what;
    std::string text;
    bool bounded;
  };
  const std::string many_dots(2000, '.');
  const std::string brackets(40, '[');
  const Case cases[] = {
      // Depth: 32 brackets are allowed, 33 are not; closing brackets give depth back.
      {"32 brackets", "a = " + std::string(32, '[') + std::string(32, ']') + "\n", true},
      {"33 brackets", "a = " + std::string(33, '[') + std::string(33, ']') + "\n", false},
      {"braces count too", "a = " + std::string(33, '{') + "\n", false},
      {"siblings", "a = [[1], [2], [3]]\n" + std::string(100, '\n') + "b = [[[1]]]\n", true},
      // Dots: 256 on a line are allowed; the count starts again on every line.
      {"256-part key minus one", dotted_key(257), true},
      {"30,000-part dotted key", dotted_key(30'000), false},
      {"many short lines", [] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += "x.y.z = 1.5\n";
         return s;
       }(), true},
      // Inside strings and comments nothing counts.
      {"comment", "# " + many_dots + brackets + "\n", true},
      {"basic string", "a = \"" + many_dots + brackets + "\\\"" + "\"\n", true},
      {"literal string", "a = '" + many_dots + brackets + "'\n", true},
      {"multi-line basic", "a = \"\"\"\n" + many_dots + "\n" + brackets + "\"\"\"\"\"\n", true},
      {"multi-line literal", "a = '''" + many_dots + "'''\n", true},
      // After a string ends, counting resumes.
      {"after a string", "a = \"x\"" + std::string(33, '[') + "\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nesting_is_bounded(c.text), c.bounded) << c.what;
}
