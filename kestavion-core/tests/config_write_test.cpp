// The written layout of "config.toml" and the quoting of its strings.
#include "config_fixture.hpp"
#include "kestavion_core/config_toml.hpp"

#include <gtest/gtest.h>

using namespace kestavion_core::config;

namespace {

// The comparison covers every byte, so a change to a default value, to the order of tables or to
// the blank lines between them fails here. The success check must come first because dereferencing
// a result that holds an error is undefined.
TEST(ConfigWriter, DefaultRecordGivesTheDefaultFile) {
  const auto text = write_config_toml(AppConfig{});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, test_support::kDefaultFile);
}

// Fills the members a default record leaves empty and pins the list layout: no entries give [],
// one entry stays on the line, and two or more take a line each with a trailing comma.
TEST(ConfigWriter, OptionalMembersListsAndTheOldBinding) {
  AppConfig c;
  c.onboarding_complete = true;
  c.hotkeys.dictation = {{"Ctrl"}, "F5"};
  c.hotkeys.dictation_toggle = {{"Ctrl", "Alt", "Shift"}, "T"};
  c.hotkeys.cancel = {{}, ""};
  c.hotkey = HotkeyConfig{{"Alt"}, "D"};
  c.cloud.kestavion_api_key = "sk-secret";
  c.cloud.persona_source = "server";
  c.cloud.persona_channel = "beta";
  c.audio.selected_mic = "Mikrofon (USB)";
  // The largest 32-bit unsigned value; it must come out as 4294967295 and not wrap to a negative
  // number.
  c.history.max_entries = 4294967295u;
  const auto text = write_config_toml(c);
  ASSERT_TRUE(text.has_value());
  // Value and key name are both searched for, so an empty kestavion_api_key entry would fail as
  // well.
  EXPECT_EQ(text->find("sk-secret"), std::string::npos);
  EXPECT_EQ(text->find("kestavion_api_key"), std::string::npos);

  // Compared as a prefix because onboarding_complete belongs to the root table: in TOML a bare key
  // after a table header would become part of that table.
  const std::string want_head =
      "onboarding_complete = true\n"
      "\n"
      "[hotkeys.dictation]\n"
      "modifiers = [\"Ctrl\"]\n"
      "key = \"F5\"\n"
      "\n"
      "[hotkeys.dictation_toggle]\n"
      "modifiers = [\n"
      "    \"Ctrl\",\n"
      "    \"Alt\",\n"
      "    \"Shift\",\n"
      "]\n"
      "key = \"T\"\n"
      "\n"
      "[hotkeys.cancel]\n"
      "modifiers = []\n"
      "key = \"\"\n";
  EXPECT_EQ(text->substr(0, want_head.size()), want_head);

  // Searched for as one unbroken stretch, which fixes the order of these tables but leaves open
  // what stands before it and what follows the [app_styles] header.
  const std::string want_tail =
      "[hotkeys.paste_last_transcript]\n"
      "modifiers = [\n"
      "    \"Ctrl\",\n"
      "    \"Alt\",\n"
      "]\n"
      "key = \"V\"\n"
      "\n"
      "[hotkey]\n"
      "modifiers = [\"Alt\"]\n"
      "key = \"D\"\n"
      "\n"
      "[history]\n"
      "enabled = true\n"
      "max_entries = 4294967295\n"
      "\n"
      "[cloud]\n"
      "persona_source = \"server\"\n"
      "persona_channel = \"beta\"\n"
      "\n"
      "[stats]\n"
      "typing_wpm = 45\n"
      "cloud_sync_enabled = false\n"
      "\n"
      "[audio]\n"
      "selected_mic = \"Mikrofon (USB)\"\n"
      "\n"
      "[app_styles]\n";
  EXPECT_NE(text->find(want_tail), std::string::npos) << *text;
}

// One row: the raw text and the complete TOML token for it, with its quotes.
struct Quoting {
  std::string in;
  std::string out;
};

TEST(ConfigWriter, StringQuoting) {
  // Plain text gets double quotes with escapes. A backslash switches to a literal form: single
  // quotes, or triple ones if the text has an apostrophe or a line break. Literals cannot escape,
  // so text with three apostrophes in a row, an apostrophe at the end, or a control character
  // other than tab and newline goes back to double quotes. The multi-line forms start with a
  // newline that TOML readers drop, so it does not become part of the value.
  const std::vector<Quoting> table = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"it's", R"("it's")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"Grüße 😀", "\"Grüße 😀\""},
      {"C:\\Users", R"('C:\Users')"},
      {"C:\\it's", R"('''C:\it's''')"},
      {"C:\\it''s", R"('''C:\it''s''')"},
      {"tab\t\\", "'tab\t\\'"},
      {"C:\\a\nb", "'''\nC:\\a\nb'''"},
      {"C:\\a'\nb", "'''\nC:\\a'\nb'''"},
      {"ends\\'", R"("ends\\'")"},
      {"three\\'''q", R"("three\\'''q")"},
      {"bell\\\x07", R"("bell\\\u0007")"},
      {"line\nbreak", "\"\"\"\nline\nbreak\"\"\""},
      {"crlf\r\n", "\"\"\"\ncrlf\\r\n\"\"\""},
      {"back\\\r\nslash", "\"\"\"\nback\\\\\\r\nslash\"\"\""},
      {"\b\f\t\x1f\x7f", R"("\b\f\t\u001F\u007F")"},
  };
  for (const auto& q : table) {
    const auto got = toml_string(q.in);
    ASSERT_TRUE(got.has_value()) << q.in;
    EXPECT_EQ(*got, q.out) << "for " << ::testing::PrintToString(q.in);

    // Whatever the form, the reader gives the same text back.
    const auto parsed = parse_config_toml("[audio]\nselected_mic = " + *got + "\n");
    // The streamed part runs only when the check fails, so error() is not called on a result that
    // holds a value.
    ASSERT_TRUE(parsed.has_value()) << *got << ": " << parsed.error();
    EXPECT_EQ(parsed->audio.selected_mic, q.in) << *got;
  }
}

TEST(ConfigWriter, InvalidUtf8CannotBeWritten) {
  AppConfig c;
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent. One such string makes the
  // whole write fail, so the caller gets an error and no partial text.
  c.translate.target = "\xc3";
  const auto text = write_config_toml(c);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "string is not valid UTF-8");
}

// Every member survives writing and reading back (the account key is not in the text).
TEST(ConfigWriter, RoundTrip) {
  AppConfig c;
  c.onboarding_complete = true;
  c.hotkeys.dictation = {{"Ctrl", "Alt", "Shift", "Win"}, "F12"};
  c.hotkeys.dictation_toggle = {{"Win"}, ""};
  c.hotkeys.cancel = {{}, "Esc"};
  c.hotkeys.persona_slot_1 = {{"Ctrl"}, "1"};
  c.hotkeys.persona_slot_2 = {{"Ctrl"}, "C:\\x"};
  // Neither writer nor reader checks names against the allowed modifiers and keys; quotes and a
  // bare newline pass through as ordinary text.
  c.hotkeys.persona_slot_3 = {{"a\"b", "c'd"}, "\n"};
  c.hotkeys.persona_slot_4 = {{"Alt"}, "'''"};
  // A repeated modifier must come back twice, not merged into one.
  c.hotkeys.paste_last_transcript = {{"Ctrl", "Ctrl"}, ""};
  // Zero and false must be read back as stored values and not be taken for absent ones.
  c.history = {false, 0};
  c.cloud.persona_source = "C:\\personas\n2";
  c.cloud.persona_channel = "";
  c.stats = {4294967295u, true};
  // Has a backslash but ends in an apostrophe, so this name takes the escaped double-quoted form.
  c.audio.selected_mic = "Mikrofon \\ \t 'x'";
  c.app_styles = {false, "a", "b", "c", "d", "e", "f"};
  c.translate = {true, "ru", "en"};
  const auto text = write_config_toml(c);
  ASSERT_TRUE(text.has_value());
  const auto back = parse_config_toml(*text);
  ASSERT_TRUE(back.has_value()) << back.error() << "\n" << *text;
  EXPECT_EQ(*back, c);
  EXPECT_EQ(write_config_toml(*back), text) << "the same record gives the same text";
}

}  // namespace
