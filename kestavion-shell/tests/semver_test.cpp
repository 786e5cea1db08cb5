// Semantic-versioning precedence, as the updater compares an offered version with the running one.
#include "kestavion_shell/app_context.hpp"

#include <gtest/gtest.h>

using kestavion_shell::precedence;
using kestavion_shell::SemVer;

namespace {

SemVer v(const char* text) {
  auto r = SemVer::parse(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : SemVer{};
}

}  // namespace

TEST(SemVer, PrecedenceTable) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // sign of a compared with b
  };
  const Case cases[] = {
      // Major, minor and patch compare by value, not as text.
      {"0.7.2", "0.7.2", 0},
      {"0.7.3", "0.7.2", 1},
      {"0.8.0", "0.7.9", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.10.0", "0.9.0", 1},
      {"0.7.10", "0.7.9", 1},
      {"0.7.1", "0.7.2", -1},
      // A pre-release ranks below its release and above the release before.
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-rc.1", "0.9.9", 1},
      // The standard's ordered list: alpha < alpha.1 < alpha.beta < beta < beta.2 < beta.11 < rc.1 < release.
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta", "1.0.0-beta.2", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      // Numeric identifiers by value (beyond any integer type too), letters in ASCII order.
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", -1},
      {"1.0.0-1", "1.0.0-a", -1},
      {"1.0.0-B", "1.0.0-a", -1},
      {"1.0.0-a-b", "1.0.0-a", 1},
      // Build metadata does not count.
      {"1.0.0+build.5", "1.0.0+build.7", 0},
      {"1.0.0+x", "1.0.0", 0},
      {"1.0.0-rc.1+x", "1.0.0-rc.1", 0},
  };
  for (const auto& c : cases) {
    const auto got = precedence(v(c.a), v(c.b));
    const int sign = got < 0 ? -1 : got > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.expected) << c.a << " vs " << c.b;
    const auto back = precedence(v(c.b), v(c.a));
    EXPECT_EQ(back < 0 ? -1 : back > 0 ? 1 : 0, -c.expected) << c.b << " vs " << c.a;
  }
}
