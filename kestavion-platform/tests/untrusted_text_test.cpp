// Text from other programs (window titles, executable paths, device names) as it is shown and
// logged: bounded, ill-formed bytes replaced, control characters left out.
#include "untrusted_text.hpp"

#include <gtest/gtest.h>

using kestavion_platform::real::untrusted_latin1;
using kestavion_platform::real::untrusted_utf8;
using kestavion_platform::real::untrusted_utf8_text;

namespace {

TEST(UntrustedTextTest, ShownAsTextWithinItsBound) {
  struct Row {
    const char* what;
    std::string bytes;
    std::size_t bound;
    std::u16string shown;
  };
  const Row rows[] = {
      {"plain text with umlauts and an emoji", "Grüße 😀", 64, u"Grüße 😀"},
      // C0 controls (a bell, an escape sequence's introducer, line breaks), DEL and C1 controls go
      {"controls", "a\x07" "b\x1B[31mc\r\nd\x7F" "e\xC2\x85" "f", 64, u"ab[31mcdef"},
      {"ill-formed bytes", "a\xFF" "b\xC3", 64, u"a\uFFFDb\uFFFD"},
      {"an overlong encoding", "\xC0\xAF", 64, u"\uFFFD\uFFFD"},
      // the bound is in UTF-16 units and never splits a surrogate pair
      {"cut at the bound", "abcdef", 3, u"abc"},
      {"a pair that does not fit", "ab😀", 3, u"ab"},
  };
  for (const auto& r : rows) EXPECT_EQ(untrusted_utf8(r.bytes, r.bound), r.shown) << r.what;
  EXPECT_EQ(untrusted_latin1("K\xF6ln\x09!", 64), u"Köln!");
  EXPECT_EQ(untrusted_utf8_text("Mikrofon\x1B[2J (USB)", 64), "Mikrofon[2J (USB)");
}

}  // namespace
