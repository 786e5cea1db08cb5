#include "kestavion_dictionary/local.hpp"
#include "kestavion_dictionary/replace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kestavion_dictionary;

namespace {

DictionaryEntry entry(std::string from, std::string to, bool case_sensitive = false, bool word_boundary = true) {
  DictionaryEntry e;
  e.id = Uuid::new_v4();
  e.from = std::move(from);
  e.to = std::move(to);
  e.case_sensitive = case_sensitive;
  e.word_boundary = word_boundary;
  return e;
}

std::string apply_one(const std::string& text, const DictionaryEntry& e) {
  auto r = apply_dictionary(text, std::vector<DictionaryEntry>{e});
  EXPECT_TRUE(r) << r.error().display();
  return r ? r->text : "<error>";
}

}  // namespace

// One record applied to one text: word boundaries, case folding and literal insertion.
TEST(ApplyDictionary, SingleRecordSemantics) {
  struct Case {
    const char* from;
    const char* to;
    bool case_sensitive;
    bool word_boundary;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      // Whole words only, unless asked otherwise.
      {"an", "AN", false, true, "an der Tür", "AN der Tür"},
      {"an", "AN", false, true, "Mann", "Mann"},
      {"an", "AN", false, false, "Mann", "MANn"},
      // Umlauts, marks, digits, underscores and join controls are word characters.
      {"Tür", "Tor", false, true, "Türen Tür", "Türen Tor"},
      {"ber", "X", false, true, "Über ber", "Über X"},
      {"e", "X", false, true, "e\xCC\x81 e", "e\xCC\x81 X"},  // e + combining acute stays whole
      {"v2", "X", false, true, "v2 v23 2v2", "X v23 2v2"},
      {"foo", "X", false, true, "foo_bar foo", "foo_bar X"},
      {"foo", "X", false, true, "foo\u200Dbar foo", "foo\u200Dbar X"},
      {"foo", "X", false, true, "foo-bar (foo). «foo»", "X-bar (X). «X»"},
      // A search text ending in a non-word character needs a word character right after it.
      {"Dr.", "Doktor", false, true, "Dr. Weber", "Dr. Weber"},
      {"Dr.", "Doktor", false, true, "Dr.", "Dr."},
      {"Dr.", "Doktor", false, true, "Dr.Weber", "DoktorWeber"},
      {"Dr.", "Doktor", false, false, "Dr. Weber", "Doktor Weber"},
      {".net", "NET", false, true, "x.net .net", "xNET .net"},
      // Simple case folding: no one-to-many folds.
      {"köln", "Köln", false, true, "KÖLN und Köln", "Köln und Köln"},
      {"straße", "X", false, true, "STRASSE", "STRASSE"},
      {"straße", "X", false, true, "STRAẞE", "X"},
      {"k", "X", false, true, "K \u212A k", "X X X"},
      {"σοφός", "X", false, true, "ΣΟΦΌΣ σοφός σοφόσ", "X X X"},
      {"köln", "X", true, true, "KÖLN Köln köln", "KÖLN Köln X"},
      // Literal insertion: no group references, no case carried over.
      {"preis", "Preis: $5", false, true, "PREIS", "Preis: $5"},
      {"x", "$0 $$ ${1} \\1 \\\\", false, true, "x", "$0 $$ ${1} \\1 \\\\"},
      {"mfg", "Mit freundlichen Grüßen", false, true, "MFG und Mfg", "Mit freundlichen Grüßen und Mit freundlichen Grüßen"},
      // Every metacharacter matches itself; white space must match exactly.
      {"a.b*c+?(d)|[e]{f}^$#&-~\\", "OK", false, false, "xa.b*c+?(d)|[e]{f}^$#&-~\\y", "xOKy"},
      {"a.c", "X", false, false, "abc", "abc"},
      {"zwei  Worte", "X", false, true, "zwei Worte zwei  Worte", "zwei Worte X"},
      {"aa", "b", false, false, "aaaaa", "bba"},  // leftmost, non-overlapping
      // Spaces-only text is searched like any other.
      {" ", "_", false, false, "   ", "___"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_one(c.text, entry(c.from, c.to, c.case_sensitive, c.word_boundary)), c.expected)
        << c.from << " in " << c.text;
  }
}

TEST(ApplyDictionary, EmptySearchTextMatchesEverywhere) {
  EXPECT_EQ(apply_one("ab", entry("", "|", false, false)), "|a|b|");
  EXPECT_EQ(apply_one("äb", entry("", "|", false, false)), "|ä|b|");
  EXPECT_EQ(apply_one("ab cd", entry("", "|", false, true)), "|ab| |cd|");
  auto r = apply_dictionary("ab", std::vector<DictionaryEntry>{entry("", "")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hits.size(), 1u);
}

TEST(ApplyDictionary, CascadesAndHits) {
  DictionaryEntry foo = entry("foo", "bar");
  DictionaryEntry bar = entry("bar", "baz");
  auto r = apply_dictionary("foo", std::vector<DictionaryEntry>{foo, bar});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "baz");
  EXPECT_EQ(r->hits, (std::vector<Uuid>{foo.id, bar.id}));

  // Same search text twice: only the first replaces and counts...
  DictionaryEntry first = entry("hallo", "Servus");
  DictionaryEntry second = entry("hallo", "Moin");
  r = apply_dictionary("hallo HALLO", std::vector<DictionaryEntry>{first, second});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "Servus Servus");
  EXPECT_EQ(r->hits, std::vector<Uuid>{first.id});
  // ...unless its output contains the search text again.
  DictionaryEntry echo = entry("ja", "ja ja", true);
  DictionaryEntry after = entry("ja", "JA", true);
  r = apply_dictionary("ja", std::vector<DictionaryEntry>{echo, after});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "JA JA");
  EXPECT_EQ(r->hits.size(), 2u);

  // An identity replacement is still a hit; a record is reported once however often it matched.
  DictionaryEntry same = entry("Köln", "Köln", true);
  r = apply_dictionary("Köln, Köln", std::vector<DictionaryEntry>{same});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "Köln, Köln");
  EXPECT_EQ(r->hits, std::vector<Uuid>{same.id});
}

TEST(ApplyDictionary, DisabledRecordsAndEmptyInputs) {
  DictionaryEntry off = entry("a", "b");
  off.enabled = false;
  auto r = apply_dictionary("a", std::vector<DictionaryEntry>{off});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "a");
  EXPECT_TRUE(r->hits.empty());

  r = apply_dictionary("", std::vector<DictionaryEntry>{entry("", "x")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "");
  EXPECT_TRUE(r->hits.empty());

  r = apply_dictionary("  ", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "  ");
}

TEST(ApplyDictionary, RefusedPatternFailsTheWholePassBeforeAnyReplacement) {
  DictionaryEntry ok = entry("a", "b");
  DictionaryEntry huge = entry(std::string(200'000, 'x'), "y");
  auto r = apply_dictionary("a", std::vector<DictionaryEntry>{ok, huge});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DictionaryStoreError::Kind::Regex);
  EXPECT_EQ(r.error().display().rfind("regex compile: ", 0), 0u);
  EXPECT_GT(r.error().display().size(), std::string("regex compile: ").size());

  // A disabled record is never compiled, so it cannot fail the pass.
  huge.enabled = false;
  r = apply_dictionary("a", std::vector<DictionaryEntry>{ok, huge});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "b");
}

TEST(ReplaceEngine, PatternsAndCache) {
  EXPECT_EQ(replace::escape("a.b c"), "a\\.b c");
  EXPECT_EQ(replace::escape("ä#&-~"), "ä\\#\\&\\-\\~");
  auto a = replace::compile_record("Wort", false, true);
  auto b = replace::compile_record("Wort", false, true);
  auto c = replace::compile_record("Wort", true, true);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->get(), b->get());  // same text and flags: one compiled pattern
  EXPECT_NE(a->get(), c->get());
  // A record is looked up by its text and both flags, and shares the pattern compiled for its text.
  auto no_boundary = replace::compile_record("Wort", false, false);
  ASSERT_TRUE(no_boundary);
  EXPECT_NE(no_boundary->get(), a->get());
  EXPECT_EQ(no_boundary->get(), replace::compile("Wort", false)->get());
  EXPECT_EQ(a->get(), replace::compile(replace::build_pattern("Wort", true), false)->get());
  std::string plain = "Wortwahl";
  EXPECT_TRUE((*no_boundary)->replace_all(plain, "x"));
  EXPECT_EQ(plain, "xwahl");
  EXPECT_EQ(replace::char_count("Grüß"), 4u);
  // Invalid UTF-8 in the text is passed over, not an error.
  std::string text = "x\xff x";
  EXPECT_TRUE((*a)->replace_all(text, "y") == false);
  auto x = replace::compile_record("x", false, true);
  ASSERT_TRUE(x);
  EXPECT_TRUE((*x)->replace_all(text, "y"));
  EXPECT_EQ(text, "y\xff y");
}
