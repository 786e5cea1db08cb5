#include "kestavion_snippets/local.hpp"

#include <gtest/gtest.h>

using namespace kestavion_snippets;

namespace {

TextSnippet snippet(std::string trigger, std::string replacement, bool case_sensitive = false,
                    bool word_boundary = true) {
  TextSnippet s;
  s.id = Uuid::new_v4();
  s.trigger = std::move(trigger);
  s.replacement = std::move(replacement);
  s.case_sensitive = case_sensitive;
  s.word_boundary = word_boundary;
  return s;
}

}  // namespace

TEST(ApplySnippets, LongestTriggerFirstStableAmongEqualLengths) {
  TextSnippet shorter = snippet("gruss", "Viele Grüße");
  TextSnippet longer = snippet("gruss formell", "Mit freundlichen Grüßen");
  auto r = apply_snippets("gruss formell und gruss", std::vector<TextSnippet>{shorter, longer});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "Mit freundlichen Grüßen und Viele Grüße");
  EXPECT_EQ(r->hits, (std::vector<Uuid>{longer.id, shorter.id}));

  // Equal lengths keep the given order: the first one consumes the text.
  TextSnippet first = snippet("abcd", "eins");
  TextSnippet second = snippet("ABCD", "zwei");
  r = apply_snippets("abcd", std::vector<TextSnippet>{first, second});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "eins");
  EXPECT_EQ(r->hits, std::vector<Uuid>{first.id});
  r = apply_snippets("abcd", std::vector<TextSnippet>{second, first});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "zwei");

  // Lengths count characters, not bytes.
  TextSnippet umlauts = snippet("äää", "U");  // 3 characters, 6 bytes
  TextSnippet ascii = snippet("aaaa", "A");
  r = apply_snippets("äää aaaa", std::vector<TextSnippet>{umlauts, ascii});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hits, (std::vector<Uuid>{ascii.id, umlauts.id}));
}

TEST(ApplySnippets, CascadesCaseAndLiteralInsertion) {
  TextSnippet sig = snippet("signatur", "Gruß, $1 \\0 Kestavion-Team");
  TextSnippet team = snippet("team", "Mannschaft");
  auto r = apply_snippets("SIGNATUR", std::vector<TextSnippet>{sig, team});
  ASSERT_TRUE(r);
  // "Kestavion-Team": the hyphen is a boundary, so the inserted "Team" is replaced in turn.
  EXPECT_EQ(r->text, "Gruß, $1 \\0 Kestavion-Mannschaft");
  EXPECT_EQ(r->hits, (std::vector<Uuid>{sig.id, team.id}));

  TextSnippet strict = snippet("MfG!", "Mit freundlichen Grüßen", true);
  r = apply_snippets("mfg! MfG!", std::vector<TextSnippet>{strict});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "mfg! MfG!");  // "!" at the end needs a word character after it
  strict.word_boundary = false;
  r = apply_snippets("mfg! MfG!", std::vector<TextSnippet>{strict});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "mfg! Mit freundlichen Grüßen");
}

TEST(ApplySnippets, EmptyTextDisabledAndFailures) {
  TextSnippet any = snippet("", "x");
  auto r = apply_snippets("", std::vector<TextSnippet>{any});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "");
  EXPECT_TRUE(r->hits.empty());

  TextSnippet off = snippet("abcd", "x");
  off.enabled = false;
  r = apply_snippets("abcd", std::vector<TextSnippet>{off});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "abcd");
  EXPECT_TRUE(r->hits.empty());

  // A refused pattern fails the pass even after earlier snippets matched; no hit is reported.
  // The working trigger has more characters, so it is applied first; the failing one has fewer
  // characters but compiles beyond the engine's size limit.
  std::string euros;
  for (int i = 0; i < 17'000; ++i) euros += "\u20AC";
  TextSnippet too_large = snippet(euros, "y", true, false);
  TextSnippet works = snippet(std::string(20'000, 'a'), "x", true, false);
  auto failed = apply_snippets(std::string(20'000, 'a'), std::vector<TextSnippet>{too_large, works});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SnippetStoreError::Kind::Regex);
  EXPECT_EQ(failed.error().display().rfind("regex compile: ", 0), 0u);
  // On its own the working one matches.
  auto alone = apply_snippets(std::string(20'000, 'a'), std::vector<TextSnippet>{works});
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->text, "x");
}
