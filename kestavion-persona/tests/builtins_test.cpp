/*
 * Pins down the built-in personas: their order, settings and texts, and the style rules that
 * prompts and example answers have to keep. The expected values are written out here, so an
 * intended change to a built-in needs the matching change in these tests. Prompt lengths and emoji
 * are checked by code point, with chars and decode turning UTF-8 bytes into units that can be
 * counted and compared.
 */
#include "kestavion_persona/builtins.hpp"

#include "kestavion_base/utf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace kestavion_persona;

namespace {

// Counts the bytes that do not continue a UTF-8 sequence, those not of the form 10xxxxxx. "Grüße"
// has 7 bytes but counts as 5.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The loop has no step of its own: decode_utf8 moves i forward, and it must do so for malformed
// bytes as well or the loop would not end. Such bytes appear as U+FFFD.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    out.push_back(kestavion_base::utf::decode_utf8(s, i, cp) ? cp : 0xFFFD);
  }
  return out;
}

// The two ranges take in arrows, symbols and emoji. The variation selector U+FE0F and the joiner
// U+200D are included so that a leftover piece of a composed emoji is noticed too.
bool is_pictograph(char32_t c) {
  return (c >= 0x2190 && c <= 0x2BFF) || (c >= 0x1F000 && c <= 0x1FAFF) || c == 0xFE0F || c == 0x200D;
}

}  // namespace

TEST(BuiltinPersonas, OrderAndIdentity) {
  const auto list = builtin_personas();
  // Fatal on a mismatch, because the loop below indexes the ids by the position in the list.
  ASSERT_EQ(list.size(), BUILTIN_STYLE_IDS.size());
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].persona.id, BUILTIN_STYLE_IDS[i]);

  auto again = builtin_personas();
  EXPECT_EQ(again, list);
  again[1].rewrite.system_prompt.clear();
  again[1].stt.context_bias.push_back("x");
  EXPECT_NE(builtin_personas()[1], again[1]);  // fresh copies every call
  EXPECT_EQ(list[1].clone(), list[1]);
}

TEST(BuiltinPersonas, SharedAndDifferingValues) {
  struct Row {
    const char* name;
    bool enabled;
    const char* provider;
    const char* model;
    float temperature;
    std::optional<std::uint32_t> max_tokens;
    std::size_t pairs;
  };
  // Rows are matched to personas by position, and the loop runs over the personas, so another
  // built-in needs a row of its own here. An absent token limit is nullopt, which is not the same
  // as 0.
  const Row rows[] = {
      {"Roh", false, "noop", "", 0.0f, std::nullopt, 0},
      {"Standard", true, "mistral", "mistral-small-latest", 0.0f, 800u, 5},
      {"Social Media", true, "mistral", "mistral-small-latest", 0.1f, 400u, 11},
      {"E-Mail", true, "mistral", "mistral-small-latest", 0.2f, 1200u, 5},
  };
  const auto list = builtin_personas();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& p = list[i];
    SCOPED_TRACE(p.persona.id);
    EXPECT_EQ(p.stt.provider, "mistral_voxtral");
    EXPECT_EQ(p.stt.model, "voxtral-mini-latest");
    EXPECT_EQ(p.stt.language, SttLanguage::Auto);
    EXPECT_TRUE(p.stt.context_bias.empty());
    EXPECT_EQ(p.output.mode, "clipboard");
    EXPECT_EQ(p.persona.name, rows[i].name);
    EXPECT_EQ(p.rewrite.enabled, rows[i].enabled);
    EXPECT_EQ(p.rewrite.provider, rows[i].provider);
    EXPECT_EQ(p.rewrite.model, rows[i].model);
    // An exact comparison works because the values are stored as float and compared with float
    // literals; a double 0.1 would not equal 0.1f.
    EXPECT_EQ(p.rewrite.temperature, rows[i].temperature);
    EXPECT_EQ(p.rewrite.max_tokens, rows[i].max_tokens);
    EXPECT_EQ(p.rewrite.few_shot.size(), rows[i].pairs);
  }
  EXPECT_EQ(list[0].rewrite.user_template, "");
  EXPECT_EQ(list[0].rewrite.system_prompt, "");
  EXPECT_EQ(list[0].persona.description,
            "Wörtliche Transkription, 100 % Original. Keine KI-Nachbearbeitung. Schnellster Modus.");
  EXPECT_EQ(list[1].persona.description,
            "Diktierter Text mit leichter Politur: Grammatik, Rechtschreibung, Satzzeichen. Inhalt und Tonfall "
            "bleiben 1:1.");
  EXPECT_EQ(list[2].persona.description,
            "Lockere Nachrichten für Chats, WhatsApp, LinkedIn, Instagram. Kurz, griffig, mit passenden Emojis.");
  EXPECT_EQ(list[3].persona.description, "Formelle deutsche E-Mail mit Anrede, Absätzen und Grußformel.");
}

TEST(BuiltinPersonas, TemplatesAndPrompts) {
  const auto list = builtin_personas();
  EXPECT_EQ(list[1].rewrite.user_template, "Eingabe: {raw}\nAusgabe:");
  EXPECT_EQ(list[1].rewrite.user_template.size(), 23u);
  EXPECT_EQ(list[2].rewrite.user_template, list[1].rewrite.user_template);
  EXPECT_EQ(list[3].rewrite.user_template, "Eingabe:\n{raw}\n\nAusgabe:\n");
  // 8 for "Eingabe:", 1 line break, 5 for the placeholder, 2 line breaks, 8 for "Ausgabe:" and the
  // final line break make 25.
  EXPECT_EQ(list[3].rewrite.user_template.size(), 25u);

  // The first persona is left out because its prompt is empty. The lengths are characters, not
  // bytes, as umlauts take two bytes each.
  const std::pair<std::size_t, std::size_t> sizes[] = {{1, 2731}, {2, 3423}, {3, 1959}};
  for (const auto& [i, stated] : sizes) {
    const auto& prompt = list[i].rewrite.system_prompt;
    SCOPED_TRACE(list[i].persona.id);
    // Wording may drift by less than a tenth: for 2731 the accepted lengths run from 2458 to 3004.
    EXPECT_LT(std::fabs(static_cast<double>(chars(prompt)) - static_cast<double>(stated)), stated * 0.1);
    // The prompts forbid dashes; they use none themselves.
    EXPECT_EQ(prompt.find("\u2014"), std::string::npos);
    EXPECT_EQ(prompt.find("\u2013"), std::string::npos);
    EXPECT_NE(prompt.find("UMLAUTE"), std::string::npos);
    EXPECT_NE(prompt.find("Antworte nur"), std::string::npos);
  }
  // Searching backwards from position 0 can only match at the very start, so this tests the
  // prefix.
  EXPECT_EQ(list[3].rewrite.system_prompt.rfind("DU BIST EIN TEXTFORMATIERER, KEIN GESPRÄCHSPARTNER.", 0), 0u);
}

TEST(BuiltinPersonas, SocialMediaAnswersEndInExactlyOneTableEmoji) {
  // Entries have one to three code points: some end in U+FE0F, and one joins two emoji with
  // U+200D. They are therefore compared as strings and not as single characters.
  const std::u32string table[] = {
      U"\U0001F389", U"\U0001F680", U"\u2728",     U"\U0001F4A1", U"\U0001F914", U"\U0001F62F",
      U"\U0001F4CA", U"\U0001F4C8", U"\U0001F512", U"\U0001F6E1\uFE0F", U"\u2699\uFE0F", U"\U0001F4BB",
      U"\U0001F4AC", U"\u2764\uFE0F", U"\U0001F4CB", U"\U0001F44D", U"\U0001F60A", U"\U0001F64F",
      U"\u23F0",     U"\U0001F4C5", U"\U0001F4E7", U"\U0001F4E9", U"\U0001F4DE", U"\U0001F5A8\uFE0F",
      U"\U0001F62E\u200D\U0001F4A8", U"\U0001F624"};
  const auto prompt = decode(builtin_personas()[2].rewrite.system_prompt);
  // Ties this table to the prompt: an emoji removed from the prompt fails here.
  for (const auto& e : table) EXPECT_NE(prompt.find(e), std::u32string::npos);

  const auto list = builtin_personas();
  for (const auto& pair : list[2].rewrite.few_shot) {
    const auto answer = decode(pair.assistant);
    SCOPED_TRACE(pair.assistant);
    const std::u32string* ending = nullptr;
    for (const auto& e : table) {
      // The length is checked first, since the subtraction would wrap around for an answer shorter
      // than the emoji. The longest match wins, so a composed emoji is cut off whole even if its
      // last part were an entry too.
      if (answer.size() >= e.size() && answer.compare(answer.size() - e.size(), e.size(), e) == 0 &&
          (!ending || e.size() > ending->size())) {
        ending = &e;
      }
    }
    ASSERT_NE(ending, nullptr);
    // With the ending removed, no pictograph may remain, which is what limits the answer to
    // exactly one.
    const auto body = answer.substr(0, answer.size() - ending->size());
    for (char32_t c : body) EXPECT_FALSE(is_pictograph(c)) << static_cast<std::uint32_t>(c);
    for (char32_t c : decode(pair.user)) EXPECT_FALSE(is_pictograph(c));
  }
}

// The pairs are addressed by position, so inserting or reordering examples means adjusting the
// indexes here.
TEST(BuiltinPersonas, ExamplePairsFollowTheRules) {
  const auto list = builtin_personas();
  // Already correct text comes back unchanged.
  EXPECT_EQ(list[1].rewrite.few_shot[2].user, list[1].rewrite.few_shot[2].assistant);
  for (const auto& p : list) {
    for (const auto& pair : p.rewrite.few_shot) {
      // Only the answers are held to the dash rule; the user side of a pair is not checked.
      EXPECT_EQ(pair.assistant.find("\u2014"), std::string::npos);
      EXPECT_EQ(pair.assistant.find("\u2013"), std::string::npos);
    }
  }
  // The e-mail without greeting or closing gets none; the English one stays English.
  EXPECT_EQ(list[3].rewrite.few_shot[4].assistant.find("Grüße"), std::string::npos);
  // The line break is part of the search, so the closing must be followed by a further line.
  EXPECT_NE(list[3].rewrite.few_shot[3].assistant.find("Best regards\n"), std::string::npos);
  EXPECT_NE(list[3].rewrite.few_shot[2].assistant.find("Präsentation"), std::string::npos);
}

// These values are separate from the first built-in persona and differ from it: a local speech
// provider instead of "mistral_voxtral", German instead of automatic language, and the template
// "{raw}" instead of an empty one.
TEST(BuiltinPersonas, RawProfile) {
  const RawProfile raw = builtin_raw_profile_values();
  EXPECT_EQ(raw.id, "roh");
  EXPECT_EQ(raw.name, "RAW");
  EXPECT_EQ(raw.stt_provider, "local_whisper");
  EXPECT_TRUE(raw.context_bias.empty());
  EXPECT_EQ(raw.output_mode, "clipboard");
  EXPECT_EQ(raw.rewrite_model, "");
  EXPECT_EQ(raw.system_prompt, "");
  EXPECT_EQ(raw.user_template, "{raw}");
  EXPECT_TRUE(raw.few_shot.empty());
  EXPECT_FALSE(raw.max_tokens.has_value());
  EXPECT_EQ(raw.temperature, 0.0f);
  EXPECT_FALSE(raw.rewrite_enabled);
  EXPECT_EQ(raw.stt_language, SttLanguage::De);
}
