// The reading rules of "config.toml" text: which texts read, into what, and which make the whole
// text fail (the caller then uses the defaults).
#include "kestavion_core/config_toml.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

using namespace kestavion_core::config;

namespace {

struct Case {
  const char* name;
  std::string text;
  // How the result differs from the defaults; nullptr: the text must not read.
  std::function<void(AppConfig&)> expect;
};

HotkeyConfig binding(std::vector<std::string> mods, std::string key) { return {std::move(mods), std::move(key)}; }

const auto kFails = nullptr;

std::vector<Case> cases() {
  return {
      {"empty text", "", [](AppConfig&) {}},
      {"only comments and blank lines", "# nothing\n\n", [](AppConfig&) {}},
      {"section with one member", "[history]\nenabled = false\n", [](AppConfig& c) { c.history.enabled = false; }},
      {"every section present but empty",
       "[hotkeys]\n[history]\n[cloud]\n[stats]\n[audio]\n[app_styles]\n[translate]\n", [](AppConfig&) {}},
      {"root value", "onboarding_complete = true\n", [](AppConfig& c) { c.onboarding_complete = true; }},
      {"binding needs key", "[hotkeys.cancel]\nmodifiers = [\"Ctrl\"]\n", kFails},
      {"binding needs modifiers", "[hotkeys.cancel]\nkey = \"Esc\"\n", kFails},
      {"old binding needs both", "[hotkey]\nkey = \"D\"\n", kFails},
      {"old binding is returned as read", "[hotkey]\nmodifiers = [\"Alt\"]\nkey = \"D\"\n",
       [](AppConfig& c) { c.hotkey = binding({"Alt"}, "D"); }},
      {"unknown keys at every level are ignored",
       "surprise = 1\n[unknown]\nx = \"y\"\n[hotkeys.dictation]\nmodifiers = [\"Alt\"]\nkey = \"Q\"\nextra = true\n"
       "[hotkeys.not_an_action]\nfoo = 1\n[history]\nmystery = [1, 2]\n",
       [](AppConfig& c) { c.hotkeys.dictation = binding({"Alt"}, "Q"); }},
      {"duplicate key", "[history]\nenabled = true\nenabled = false\n", kFails},
      {"duplicate table", "[history]\nenabled = true\n[history]\nmax_entries = 3\n", kFails},
      {"text for a boolean", "[history]\nenabled = \"false\"\n", kFails},
      {"text for a number", "[stats]\ntyping_wpm = \"45\"\n", kFails},
      {"number for a text", "[cloud]\npersona_source = 5\n", kFails},
      {"boolean for a text", "[audio]\nselected_mic = true\n", kFails},
      {"date for a text", "[translate]\ntarget = 1979-05-27\n", kFails},
      {"number for a key", "[hotkeys.cancel]\nmodifiers = [\"Ctrl\"]\nkey = 5\n", kFails},
      {"modifier list holding a number", "[hotkeys.cancel]\nmodifiers = [\"Ctrl\", 1]\nkey = \"Esc\"\n", kFails},
      {"modifiers as a text", "[hotkeys.cancel]\nmodifiers = \"Ctrl\"\nkey = \"Esc\"\n", kFails},
      {"section as a text", "history = \"on\"\n", kFails},
      {"section as a number", "stats = 45\n", kFails},
      {"section as a boolean", "translate = true\n", kFails},
      {"array of tables for a section", "[[history]]\nenabled = false\n", kFails},
      {"root value of the wrong kind", "onboarding_complete = \"yes\"\n", kFails},
      {"count of zero", "[history]\nmax_entries = 0\n[stats]\ntyping_wpm = 0\n",
       [](AppConfig& c) {
         c.history.max_entries = 0;
         c.stats.typing_wpm = 0;
       }},
      {"largest count", "[history]\nmax_entries = 4294967295\n",
       [](AppConfig& c) { c.history.max_entries = 4294967295u; }},
      {"negative count", "[history]\nmax_entries = -1\n", kFails},
      {"count over 32 bits", "[history]\nmax_entries = 4294967296\n", kFails},
      {"count beyond 64 bits", "[history]\nmax_entries = 99999999999999999999\n", kFails},
      {"fraction for a count", "[stats]\ntyping_wpm = 45.5\n", kFails},
      {"whole float for a count", "[stats]\ntyping_wpm = 45.0\n", kFails},
      {"inline tables",
       "history = { enabled = false, max_entries = 7 }\n"
       "hotkeys = { dictation = { modifiers = [\"Shift\"], key = \"F9\" } }\n",
       [](AppConfig& c) {
         c.history = {false, 7};
         c.hotkeys.dictation = binding({"Shift"}, "F9");
       }},
      {"dotted keys",
       "history.max_entries = 12\nhotkeys.paste_last_transcript.modifiers = [\"Win\"]\n"
       "hotkeys.paste_last_transcript.key = \"P\"\napp_styles.default = \"roh\"\n",
       [](AppConfig& c) {
         c.history.max_entries = 12;
         c.hotkeys.paste_last_transcript = binding({"Win"}, "P");
         c.app_styles.default_ = "roh";
       }},
      {"dotted keys inside a table", "[hotkeys]\ncancel.modifiers = []\ncancel.key = \"\"\n",
       [](AppConfig& c) { c.hotkeys.cancel = binding({}, ""); }},
      {"binding as an array", "[hotkeys]\ndictation = [[\"Ctrl\", \"Alt\"], \"D\"]\n",
       [](AppConfig& c) { c.hotkeys.dictation = binding({"Ctrl", "Alt"}, "D"); }},
      {"binding array with extra values", "[hotkeys]\ndictation = [[\"Alt\"], \"D\", 17, \"x\"]\n",
       [](AppConfig& c) { c.hotkeys.dictation = binding({"Alt"}, "D"); }},
      {"binding array with only modifiers", "[hotkeys]\ndictation = [[\"Ctrl\", \"Alt\"]]\n", kFails},
      {"empty binding array", "[hotkeys]\ndictation = []\n", kFails},
      {"section array with trailing defaults", "history = [false]\n",
       [](AppConfig& c) { c.history.enabled = false; }},
      {"section array with extra values", "history = [false, 3, \"x\", 9]\n",
       [](AppConfig& c) { c.history = {false, 3}; }},
      {"empty section array", "translate = []\n", [](AppConfig&) {}},
      {"section array of the wrong kind", "history = [\"no\"]\n", kFails},
      {"bindings as an array of bindings",
       "hotkeys = [[[\"Alt\"], \"A\"], { modifiers = [\"Win\"], key = \"B\" }]\n",
       [](AppConfig& c) {
         c.hotkeys.dictation = binding({"Alt"}, "A");
         c.hotkeys.dictation_toggle = binding({"Win"}, "B");
       }},
      {"cloud as an array", "cloud = [\"sk-1\", \"server\"]\n",
       [](AppConfig& c) {
         c.cloud.kestavion_api_key = "sk-1";
         c.cloud.persona_source = "server";
       }},
      {"app styles as an array", "app_styles = [false, \"e\"]\n",
       [](AppConfig& c) {
         c.app_styles.auto_detect = false;
         c.app_styles.email = "e";
       }},
      {"plain account key is returned as read", "[cloud]\nkestavion_api_key = \"sk-plain\"\n",
       [](AppConfig& c) { c.cloud.kestavion_api_key = "sk-plain"; }},
      {"names and texts are not checked",
       "[hotkeys.cancel]\nmodifiers = [\"ctrl\", \"Meta\", \"Ctrl\"]\nkey = \"Ä\"\n"
       "[app_styles]\nemail = \"\"\n[translate]\nsource = \"xx\"\n[audio]\nselected_mic = \"\"\n",
       [](AppConfig& c) {
         c.hotkeys.cancel = binding({"ctrl", "Meta", "Ctrl"}, "Ä");
         c.app_styles.email = "";
         c.translate.source = "xx";
         c.audio.selected_mic = "";
       }},
      {"all string forms", "[cloud]\npersona_source = 'C:\\p'\npersona_channel = '''it's'''\n"
                           "[audio]\nselected_mic = \"\"\"\nMic\\tA\"\"\"\n",
       [](AppConfig& c) {
         c.cloud.persona_source = "C:\\p";
         c.cloud.persona_channel = "it's";
         c.audio.selected_mic = "Mic\tA";
       }},
      {"CRLF line ends", "[history]\r\nenabled = false\r\n", [](AppConfig& c) { c.history.enabled = false; }},
      {"TOML syntax error", "[history\nenabled = false\n", kFails},
      {"value without key", "= 1\n", kFails},
      {"not UTF-8", "[audio]\nselected_mic = \"\xff\xfe\"\n", kFails},
      {"control character", std::string("[audio]\nselected_mic = \"a\0b\"\n", 29), kFails},
  };
}

// Shown in test listings in place of the case's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReadingRules : public ::testing::TestWithParam<Case> {};

TEST_P(ReadingRules, Case) {
  const Case& c = GetParam();
  const auto got = parse_config_toml(c.text);
  if (!c.expect) {
    EXPECT_FALSE(got.has_value()) << "the text read although it must not";
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error();
  AppConfig want;
  c.expect(want);
  EXPECT_EQ(*got, want);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string out;
  for (const char ch : std::string(info.param.name)) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, ReadingRules, ::testing::ValuesIn(cases()), case_name);

// Hostile texts fail cleanly instead of exhausting the stack or memory.
TEST(ReadingRules, HostileTextsFail) {
  EXPECT_FALSE(parse_config_toml("x = " + std::string(100000, '[') + std::string(100000, ']') + "\n"));
  EXPECT_FALSE(parse_config_toml("x = " + std::string(5000, '{') + "\n"));
  std::string dotted = "a";
  for (int i = 0; i < 200000; ++i) dotted += ".a";
  EXPECT_FALSE(parse_config_toml(dotted + " = 1\n"));
  EXPECT_FALSE(parse_config_toml("[" + dotted + "]\n"));
  std::string huge = "# " + std::string(kMaxConfigFileBytes, 'x') + "\n";
  EXPECT_FALSE(parse_config_toml(huge));
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 7919) & 0xff);
  EXPECT_FALSE(parse_config_toml(binary));
}

// The nesting guard must not refuse ordinary texts: dots and brackets inside strings and
// comments, and quotes next to the closing delimiter of multi-line strings, do not count.
TEST(ReadingRules, NestingGuardIgnoresStringsAndComments) {
  std::string many_dots(2000, '.');
  std::string text = "# " + many_dots + " [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\n"
                     "[audio]\nselected_mic = \"" + many_dots + "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\\\"\"\n"
                     "[cloud]\npersona_source = '''x" + many_dots + "''''\n"
                     "persona_channel = \"\"\"" + many_dots + "\"\"\"\"\"\n";
  const auto got = parse_config_toml(text);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->cloud.persona_source, "x" + many_dots + "'");
  EXPECT_EQ(got->cloud.persona_channel, many_dots + "\"\"");
}

// Many ordinary lines with dots (unknown dotted tables, fractions) are no nesting: they read.
TEST(ReadingRules, ManyDottedLinesAreNoNesting) {
  std::string text = "[history]\nmax_entries = 7\n";
  for (int i = 0; i < 400; ++i) {
    text += "[plugins.p" + std::to_string(i) + ".opts]\nweight = 0.5 # a.b.c\nx.y = 1.25\n";
  }
  const auto got = parse_config_toml(text);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->history.max_entries, 7u);
}

}  // namespace
