/*
 * Checks the text helpers at their edges: strict and lossy UTF conversion, trimming and word
 * counting by Unicode white space, JSON number output, and the display texts of SttError.
 */
#include "kestavion_base/json.hpp"
#include "kestavion_base/stt_error.hpp"
#include "kestavion_base/utf.hpp"

#include <gtest/gtest.h>

namespace utf = kestavion_base::utf;
namespace kj = kestavion_base::json;

TEST(Utf, RoundTripsAndRejectsIllFormedInput) {
  const std::string text = "Grüße 👋\nß";
  auto wide = utf::utf8_to_utf16(text);
  ASSERT_TRUE(wide);
  // "Grüße" is 5 units, the blank 1, the emoji 2, the newline 1 and the final ß 1.
  EXPECT_EQ(wide->size(), 10u);  // the emoji is a surrogate pair
  EXPECT_EQ(utf::utf16_to_utf8(*wide), text);

  EXPECT_FALSE(utf::utf8_to_utf16("\xC3"));          // truncated
  EXPECT_FALSE(utf::utf8_to_utf16("\xC0\xAF"));      // overlong
  EXPECT_FALSE(utf::utf8_to_utf16("\xED\xA0\x80"));  // encoded surrogate
  // Split so that the b is not read as a further hex digit of the escape.
  const std::u16string lone = u"a\xD800" u"b";
  EXPECT_FALSE(utf::utf16_to_utf8(lone));
  // The lossy form puts one U+FFFD (EF BF BD) in place of the lone surrogate and keeps its
  // neighbours.
  EXPECT_EQ(utf::utf16_to_utf8_lossy(lone), "a\xEF\xBF\xBD" "b");
}

TEST(Utf, TrimUsesUnicodeWhitespace) {
  // U+00A0 and U+3000 are trimmed at the ends; the blank between the words stays.
  EXPECT_EQ(utf::trim("\xC2\xA0 \t hallo welt\n\xE3\x80\x80"), "hallo welt");
  EXPECT_TRUE(utf::is_blank(" \t\n"));
  EXPECT_FALSE(utf::is_blank(" x "));
}

TEST(Utf, CountWordsSplitsOnUnicodeWhitespaceRuns) {
  EXPECT_EQ(utf::count_words(""), 0u);
  EXPECT_EQ(utf::count_words(" \n\t"), 0u);
  // The no-break space separates words, punctuation does not: "Hallo", "Welt,", "wie", "geht's?".
  EXPECT_EQ(utf::count_words("  Hallo\xC2\xA0Welt,\n  wie geht's? "), 4u);
}

TEST(Json, FloatsInShortestFormAndOrderedKeys) {
  kj::ordered_json j;
  // Widened to double, 0.3f would print as 0.30000001192092896. The keys stay in insertion order,
  // z before a.
  j["z"] = kj::f32(0.3f);
  j["a"] = kj::f32(1.0f);
  EXPECT_EQ(kj::dump(j), R"({"z":0.3,"a":1.0})");
}

TEST(SttError, DisplayTexts) {
  using E = kestavion_base::SttError;
  EXPECT_EQ(E::io("x").display(), "IO error: x");
  EXPECT_EQ(E::network("x").display(), "network error: x");
  EXPECT_EQ(E::invalid_audio("x").display(), "invalid audio: x");
  // The other kind carries no prefix, so its text has to be readable alone.
  EXPECT_EQ(E::other("x").display(), "x");
}
