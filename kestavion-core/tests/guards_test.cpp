/*
 * Checks the text guards by calling them directly with fixed strings and comparing the result. One
 * group decides whether a transcript is dropped as a known phrase, another cleans up a rewritten
 * answer, a third chooses between that answer and the raw transcript, and the last shapes the end
 * of the text. The guard signals a fallback only through its return value and a log record, so
 * those tests open a log capture before the call they inspect. The tests share no state and can
 * run in any order.
 */
#include "kestavion_core/guards.hpp"

#include "kestavion_base/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace klog = kestavion_base::log;
using namespace kestavion_core;

// The sizes are in bytes, so an umlaut counts as two. They matter because the filter limits how
// many bytes may follow a phrase; editing or reordering a phrase shifts that limit and fails here.
TEST(Hallucination, PhraseTableByteLengths) {
  const size_t lengths[45] = {10, 13, 29, 46, 34, 31, 14, 36, 27, 26, 21, 20, 21, 15, 8, 7, 4, 4, 5, 36, 27, 26, 21,
                              20, 8,  8,  8,  8,  8,  8,  8,  19, 22, 20, 9,  10, 6, 3, 4, 7, 9,  16, 3,  29, 16};
  for (size_t i = 0; i < 45; ++i) EXPECT_EQ(HALLUCINATION_PHRASES[i].size(), lengths[i]) << "row " << i + 1;
}

TEST(Hallucination, Cases) {
  struct Case {
    // Owns its text because two rows are built from temporary strings; a plain pointer would
    // dangle once the table is set up.
    std::string text;
    bool dropped;
  };
  // Case, outer blanks and outer ASCII punctuation do not count, and text with nothing left after
  // that is dropped too. A phrase must end at a word boundary: "You" matches, "Youtube" does not.
  const Case cases[] = {
      {"Untertitel im Auftrag des ZDF.", true},
      {"...Danke!!! ", true},
      {"  Danke. ", true},
      {"Danke, bis morgen um zehn", true},
      {"Danke " + std::string(49, 'x'), true},   // 55 bytes: "danke" and at most 50 more
      {"Danke " + std::string(50, 'x'), false},  // 56 bytes
      {"You", true},
      {"Youtube", false},
      {"?!", true},
      {"\xF0\x9F\x98\x80", true},  // an emoji only
      {"", true},
      {"   ", true},
      {"Ende der Durchsage", true},
      {"Endlich geschafft", false},
      {"\xE2\x80\xA6 Danke", false},  // the ellipsis character is not stripped
      {"THANK YOU.", true},
      {"Субтитры сделал", true},
      {"Tschüss!", true},
      {"Hallo zusammen, wie geht es euch?", false},
      {"42", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hallucination(c.text), c.dropped) << c.text;
}

TEST(CleanRewriteOutput, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Labels are removed repeatedly, so "Ausgabe: Output: Text" loses both. Digits shield
  // punctuation: "3,5" gets no space. A time changes only with a valid hour and minute and the
  // whole word "Uhr" behind it, and a date only with day, month and year in range. "31.02.2024"
  // already has two-digit parts, so it would read the same whether rewritten or not.
  const Case cases[] = {
      {"<output>Hallo Welt</output>", "Hallo Welt"},
      {"  <ausgabe> Hallo </ausgabe>  ", "Hallo"},
      {"Ausgabe: Output: Text", "Text"},
      {"Output:", ""},
      {"OUTPUT:\n  AUSGABE:x", "x"},
      {"Outputs: bleiben", "Outputs: bleiben"},
      {"Hallo,Welt", "Hallo, Welt"},
      {"a;b:c", "a; b: c"},
      {"Ende.Neuer Satz", "Ende. Neuer Satz"},
      {"Wirklich?Ja!Gut", "Wirklich? Ja! Gut"},
      {"Straße.Ärger", "Straße. Ärger"},
      {"z.b. bei", "z.b. bei"},
      {"3,5 und 14.30", "3,5 und 14.30"},
      {"Um 14.30 Uhr", "Um 14:30 Uhr"},
      {"um 9.05  uhr.", "um 9:05  uhr."},
      {"25.61 Uhr", "25.61 Uhr"},
      {"14.30 Uhrzeit", "14.30 Uhrzeit"},
      {"114.30 Uhr", "114.30 Uhr"},
      {"am 1.2.2024", "am 01.02.2024"},
      {"1.2.1850", "1.2.1850"},
      {"31.02.2024", "31.02.2024"},
      {"32.1.2024 und 1.13.2024", "32.1.2024 und 1.13.2024"},
      {"1.2.20245", "1.2.20245"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_rewrite_output(c.in), c.out) << c.in;
}

TEST(GuardRewriteOutput, LengthRule) {
  const std::string raw20(20, 'a'), raw21(21, 'a');
  // Up to 20 raw characters the length rule is off, so even 500 characters pass. From 21 on it
  // applies: 37 pass and 38 do not.
  EXPECT_EQ(guard_rewrite_output(raw20, std::string(500, 'b')), std::string(500, 'b'));
  EXPECT_EQ(guard_rewrite_output(raw21, std::string(37, 'b')), std::string(37, 'b'));
  klog::ScopedCapture cap;
  // Blanks around the transcript are trimmed before counting and returning: 24 characters go in,
  // but raw_chars is 21.
  EXPECT_EQ(guard_rewrite_output("  " + raw21 + " ", std::string(38, 'b')), raw21);
  ASSERT_TRUE(cap.contains(klog::Level::Warn, "output too long, suspected prompt-injection rewrite, falling back to raw transcript",
                           "kestavion_core::pipeline"));
  const auto r = cap.records().back();
  EXPECT_EQ(r.field("raw_chars"), "21");
  EXPECT_EQ(r.field("out_chars"), "38");
  // Characters, not bytes: 21 umlauts are 42 bytes.
  std::string umlauts;
  for (int i = 0; i < 21; ++i) umlauts += "ä";
  // 32 bytes are 16 umlauts, so the answer has 21 + 16 = 37 characters and just passes. The cut
  // must be an even number of bytes, or it would split a character.
  EXPECT_EQ(guard_rewrite_output(umlauts, umlauts + umlauts.substr(0, 32)), umlauts + umlauts.substr(0, 32));
}

TEST(GuardRewriteOutput, ChatStructureAndAnswersToQuestions) {
  const std::string raw = "Kannst du mir sagen wie das Wetter morgen wird";
  struct Case {
    std::string out;
    bool falls_back;
  };
  // Three markers cause the fallback and different kinds add up. The rows that fall back are all
  // shorter than the transcript, so the length rule cannot be the cause. Numbered lines count in
  // the 1, 2, 3 row, even with indentation or CRLF, but not in the one starting at 5.
  const Case cases[] = {
      {"**Wetter** morgen: **sonnig**\n- 20 Grad", true},  // 2 bold pairs + 1 bullet
      {"- eins\n- zwei", false},                           // exactly two bullets
      {"# Wetter\n## Morgen\nSonnig", false},
      {"# Wetter\n## Morgen\n### Details", true},
      {"Text\n---\nmehr\n---\nnoch\n---", true},
      {"1. a\n2. b\r\n  3. c", true},
      {"5. a\n6. b\n7. c", false},
      {"Kannst du mir sagen, wie das Wetter morgen wird?", false},
  };
  for (const auto& c : cases) EXPECT_EQ(guard_rewrite_output(raw, c.out), c.falls_back ? raw : c.out) << c.out;
  // Opened after the table loop so that only the next call is recorded and the count of one holds.
  klog::ScopedCapture cap;
  guard_rewrite_output(raw, "* a\n* b\n* c");
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].message, "output contains chat-style structure markers, falling back to raw transcript");
  EXPECT_EQ(cap.records()[0].field("bullet_count"), "3");
  EXPECT_EQ(cap.records()[0].field("bold_count"), "0");
}

TEST(GuardRewriteOutput, DashesAndEmptyAnswers) {
  // A dash between blanks turns into a comma; the next line shows that one without blanks stays.
  EXPECT_EQ(guard_rewrite_output("ja gerne", "Ja \u2014 gerne \u2013 sofort"), "Ja, gerne, sofort");
  EXPECT_EQ(guard_rewrite_output("ja gerne", "Ja\u2014gerne"), "Ja\u2014gerne");
  // An empty or blank answer keeps the text from before the rewrite.
  EXPECT_EQ(guard_rewrite_output(" vorher ", ""), "vorher");
  EXPECT_EQ(guard_rewrite_output("vorher", " \n "), "vorher");
  EXPECT_EQ(guard_rewrite_output("", ""), "");
}

// Trailing whitespace of any length becomes one space, while leading blanks stay. Blank text gives
// an empty string, not a lone space.
TEST(FinalizeForInjection, Cases) {
  EXPECT_EQ(finalize_for_injection("Hallo  \n"), "Hallo ");
  EXPECT_EQ(finalize_for_injection("   "), "");
  EXPECT_EQ(finalize_for_injection("  Hallo"), "  Hallo ");
  EXPECT_EQ(finalize_for_injection(""), "");
}
