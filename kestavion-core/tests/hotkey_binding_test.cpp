// Validation of bindings entered on the hotkey page, and the JSON and display forms of a binding.
#include "kestavion_core/hotkey_binding.hpp"

#include "kestavion_core/config.hpp"

#include <gtest/gtest.h>

using namespace kestavion_core::config;

namespace {

// These messages are compared word for word, so a change of wording in the validator must be made
// here too.
const std::string kNoModifier = "Mindestens ein Modifikator erforderlich.";
const std::string kModifierOnly =
    "Hotkeys ohne Haupttaste benötigen mindestens zwei Modifikatoren, zum Beispiel Ctrl + Win.";

// The rejected name is quoted as entered, blanks included: " Ctrl" appears with its leading space.
std::string bad_modifier(const std::string& m) {
  return "Ungültiger Modifikator: '" + m + "'. Erlaubt: Ctrl, Alt, Shift, Win.";
}

std::string bad_key(const std::string& k) {
  return "Ungültiger Tastenname: '" + k +
         "'. Erlaubt: Buchstaben (A-Z), Ziffern (0-9), F1-F12, Space, Esc, Tab, Enter.";
}

struct Case {
  std::vector<std::string> modifiers;
  std::string key;
  std::string error;  // empty: valid
};

TEST(ValidateHotkeyBinding, Table) {
  // A single ASCII letter or digit is valid in either case, which is why "F" alone passes; longer
  // names must match exactly. After the F comes a number from 1 to 12 that may have a plus sign
  // and leading zeros, so "F012" is 12 and "F+3" is 3. "F9999999999" does not fit in 32 bits and
  // must be refused, not wrapped into range. "Ä" is one character but two bytes in UTF-8, and is
  // no allowed letter.
  const std::vector<Case> cases = {
      // order of the checks
      {{}, "A", kNoModifier},
      {{}, "??", kNoModifier},
      {{"ctrl"}, "A", bad_modifier("ctrl")},
      {{" Ctrl"}, "A", bad_modifier(" Ctrl")},
      {{"Control"}, "A", bad_modifier("Control")},
      {{"Ctrl", "Meta", "Foo"}, "A", bad_modifier("Meta")},
      {{"Meta"}, "??", bad_modifier("Meta")},
      {{"Ctrl"}, "", kModifierOnly},
      // single characters
      {{"Ctrl"}, "a", ""},
      {{"Ctrl"}, "Z", ""},
      {{"Ctrl"}, "7", ""},
      {{"Ctrl"}, "Ä", bad_key("Ä")},
      {{"Ctrl"}, "ab", bad_key("ab")},
      {{"Ctrl"}, "-", bad_key("-")},
      // function keys
      {{"Alt"}, "F1", ""},
      {{"Alt"}, "F12", ""},
      {{"Alt"}, "F01", ""},
      {{"Alt"}, "F012", ""},
      {{"Alt"}, "F+3", ""},
      {{"Alt"}, "F", ""},
      {{"Alt"}, "F0", bad_key("F0")},
      {{"Alt"}, "F13", bad_key("F13")},
      {{"Alt"}, "F24", bad_key("F24")},
      {{"Alt"}, "f5", bad_key("f5")},
      {{"Alt"}, "F-1", bad_key("F-1")},
      {{"Alt"}, "F+", bad_key("F+")},
      {{"Alt"}, "F-", bad_key("F-")},
      {{"Alt"}, "F++1", bad_key("F++1")},
      {{"Alt"}, "F9999999999", bad_key("F9999999999")},
      {{"Alt"}, "F00000000000000000001", ""},
      {{"Alt"}, "F1a", bad_key("F1a")},
      {{"Alt"}, "F 1", bad_key("F 1")},
      // named keys
      {{"Win"}, "Esc", ""},
      {{"Win"}, "Escape", ""},
      {{"Win"}, "Tab", ""},
      {{"Win"}, "Space", ""},
      {{"Win"}, "Enter", ""},
      {{"Win"}, "Return", ""},
      {{"Win"}, "esc", bad_key("esc")},
      {{"Win"}, "ESC", bad_key("ESC")},
      {{"Win"}, "Space ", bad_key("Space ")},
      {{"Win"}, "Backspace", bad_key("Backspace")},
      // modifier-only chords: entries are counted, not distinct names
      {{"Ctrl", "Win"}, "", ""},
      {{"Ctrl", "Ctrl"}, "", ""},
      {{"Ctrl", "Alt", "Shift", "Win"}, "F12", ""},
      {{"Ctrl", "Alt", "Shift", "Win", "Ctrl"}, "", ""},
  };
  for (const auto& c : cases) {
    const auto got = validate_hotkey_binding(c.modifiers, c.key);
    // Names the row in failure output, since the checks below are the same for the whole table.
    SCOPED_TRACE(::testing::PrintToString(c.modifiers) + " + " + c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      // Must stop the test here: reading error() from a successful result is undefined. A binding
      // accepted by mistake therefore also skips the remaining rows.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(HotkeyConfig, JsonForms) {
  EXPECT_EQ(default_toggle_binding().serialize(), R"({"modifiers":["Ctrl","Shift"],"key":""})");
  EXPECT_EQ((HotkeyConfig{{}, "A"}).serialize(), R"({"modifiers":[],"key":"A"})");
  // Quotes, backslashes and newlines are escaped in modifiers and key alike. In the raw literal \n
  // is two characters, a backslash and an n, not a line break.
  EXPECT_EQ((HotkeyConfig{{"a\"b"}, "\\\n"}).serialize(), R"({"modifiers":["a\"b"],"key":"\\\n"})");

  // The caller writes the outer braces and the helper only appends one entry. Its last argument
  // asks for a comma after the entry, so it must be false for the final one, or the result is not
  // valid JSON.
  std::string out = "{";
  serialize_hotkey_entry(out, "dictation", default_dictation_binding(), true);
  serialize_hotkey_entry(out, "paste_last_transcript", default_paste_last_binding(), false);
  out += "}";
  EXPECT_EQ(out, R"({"dictation":{"modifiers":["Ctrl","Win"],"key":""},)"
                 R"("paste_last_transcript":{"modifiers":["Ctrl","Alt"],"key":"V"}})");
}

// Display joins modifiers and key with " + ". An empty key adds nothing, so a chord of modifiers
// ends without a separator, and a key without modifiers stands alone.
TEST(HotkeyConfig, DefaultsAndDisplay) {
  const HotkeyBindings b;
  EXPECT_EQ(b.dictation.display(), "Ctrl + Win");
  EXPECT_EQ(b.dictation_toggle.display(), "Ctrl + Shift");
  EXPECT_EQ(b.cancel.display(), "Ctrl + Alt + Esc");
  EXPECT_EQ(b.persona_slot_1.display(), "Ctrl + Alt + F1");
  EXPECT_EQ(b.persona_slot_4.display(), "Ctrl + Alt + F4");
  EXPECT_EQ(b.paste_last_transcript.display(), "Ctrl + Alt + V");
  EXPECT_EQ((HotkeyConfig{{}, "A"}).display(), "A");
}

}  // namespace
