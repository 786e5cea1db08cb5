// Parsing of bindings and the display texts of HotkeyError.
#include "kestavion_hotkey/hotkey_spec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kestavion_hotkey;

namespace {

// Builds the expected result for a chord with a main key. The mask bits are those of
// RegisterHotKey: Alt 1, Ctrl 2, Shift 4, Win 8, so Ctrl + Alt is 3 and Win + Shift is 12.
HotkeySpec standard(std::uint32_t mods, std::uint32_t vk) { return HotkeySpec{HotkeySpec::Standard{mods, vk}}; }

struct KeyCase {
  std::string key;
  std::uint32_t vk;  // 0: unknown
};

}  // namespace

TEST(HotkeySpecTest, ModifierMask) {
  EXPECT_EQ(parse_hotkey_spec({{"Ctrl", "Alt"}, "k"}), standard(3, 75));
  EXPECT_EQ(parse_hotkey_spec({{"Win", "Shift"}, "F9"}), standard(12, 120));
  EXPECT_EQ(parse_hotkey_spec({{"Alt", "Ctrl", "Shift", "Win"}, "A"}), standard(15, 65));
  // Repeats change nothing; names that are not exactly recognised are ignored.
  EXPECT_EQ(parse_hotkey_spec({{"Ctrl", "Ctrl", "alt", "Super"}, "Space"}), standard(2, 32));
}

TEST(HotkeySpecTest, KeyTable) {
  // Function keys map to 111 + n, so F1 is 112 and F24 is 135. Leading zeros and a single plus
  // sign are accepted, but n must lie in 1 to 24. The two ten-digit cases sit at the 32-bit limit:
  // 4294967296 would wrap to 0, and 4294967295 + 111 would wrap to 110. Letters match in either
  // case, while "F" prefixes and names such as "Esc" must match exactly. The explicit length 2
  // keeps the NUL in the string, so a comparison that stopped there would wrongly see "A".
  const std::vector<KeyCase> cases = {
      {"a", 65}, {"z", 90}, {"A", 65}, {"Z", 90}, {"0", 48}, {"9", 57}, {"F", 70}, {"f", 70},
      {"F1", 112}, {"F24", 135}, {"F05", 116}, {"F+5", 116}, {"F0000000000000000000012", 123},
      {"Esc", 27}, {"Escape", 27}, {"Tab", 9}, {"Enter", 13}, {"Return", 13}, {"Space", 32},
      // unknown
      {"f5", 0}, {"esc", 0}, {"F0", 0}, {"F25", 0}, {"Fx", 0}, {"F+", 0}, {"F-", 0}, {"F-5", 0},
      {"F++5", 0}, {"F 5", 0}, {"F5 ", 0}, {"F4294967296", 0}, {"F4294967295", 0}, {"+", 0}, {";", 0},
      {"Ä", 0}, {"é", 0}, {"SPACE", 0}, {"Space ", 0}, {std::string("A\0", 2), 0}, {std::string(300, 'K'), 0},
  };
  for (const auto& c : cases) {
    // Ctrl alone satisfies the modifier check and adds mask 2, so the outcome depends on the key
    // only.
    auto parsed = parse_hotkey_spec({{"Ctrl"}, c.key});
    if (c.vk != 0) {
      EXPECT_EQ(parsed, standard(2, c.vk)) << c.key;
    } else {
      // An ASSERT, because error() may not be read from a result that holds a value.
      ASSERT_FALSE(parsed.has_value()) << c.key;
      EXPECT_EQ(parsed.error(), HotkeyError::invalid_spec("unknown key: '" + c.key + "'")) << c.key;
    }
  }
}

TEST(HotkeySpecTest, ModifierChecksComeFirst) {
  const std::string none = "at least one modifier required";
  EXPECT_EQ(parse_hotkey_spec({{"Control"}, "A"}).error(), HotkeyError::invalid_spec(none));
  EXPECT_EQ(parse_hotkey_spec({{}, "A"}).error(), HotkeyError::invalid_spec(none));
  EXPECT_EQ(parse_hotkey_spec({{}, ""}).error(), HotkeyError::invalid_spec(none));
  // "Foo" is unknown as well, yet the modifier error wins. Matching is exact, down to the trailing
  // space in "Ctrl ".
  EXPECT_EQ(parse_hotkey_spec({{"ctrl", "ALT", "Strg", "Ctrl "}, "Foo"}).error(), HotkeyError::invalid_spec(none));
  // One recognised modifier passes the first check; the empty key then asks for two.
  EXPECT_EQ(parse_hotkey_spec({{"Ctrl"}, ""}).error(),
            HotkeyError::invalid_spec("modifier-only hotkeys require at least two modifiers"));
}

TEST(HotkeySpecTest, ModifierOnlyKeepsTheWholeList) {
  using MO = HotkeySpec::ModifierOnly;
  EXPECT_EQ(parse_hotkey_spec({{"Ctrl", "Win"}, ""}), (HotkeySpec{MO{{"Ctrl", "Win"}}}));
  // The minimum of two counts list entries, not distinct or recognised names, so "Foo" and a
  // repeated "Ctrl" both count and stay in the list.
  EXPECT_EQ(parse_hotkey_spec({{"Ctrl", "Foo"}, ""}), (HotkeySpec{MO{{"Ctrl", "Foo"}}}));
  EXPECT_EQ(parse_hotkey_spec({{"Ctrl", "Ctrl"}, ""}), (HotkeySpec{MO{{"Ctrl", "Ctrl"}}}));
}

TEST(HotkeySpecTest, DisplayTexts) {
  EXPECT_EQ(parse_hotkey_spec({{"Ctrl"}, "Foo"}).error().display(), "invalid hotkey spec: unknown key: 'Foo'");
  EXPECT_EQ(HotkeyError::registration("RegisterHotKey: Die Zugriffstaste ist bereits registriert. (0x80070581)").display(),
            "failed to register hotkey: RegisterHotKey: Die Zugriffstaste ist bereits registriert. (0x80070581)");
  EXPECT_EQ(HotkeyError::thread("Win32 hotkey thread has exited").display(),
            "thread setup failed: Win32 hotkey thread has exited");
  // Pins the numeric values, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(HotkeyEvent::Pressed), 0);
  EXPECT_EQ(static_cast<int>(HotkeyEvent::Released), 1);
  EXPECT_EQ(static_cast<int>(HotkeyEvent::Toggle), 2);
  EXPECT_EQ(static_cast<int>(HotkeyEvent::PasteLast), 3);
}

TEST(HotkeySpecTest, ModifierListForLogs) {
  EXPECT_EQ(format_modifier_list({"Ctrl", "Win"}), "[\"Ctrl\", \"Win\"]");
  EXPECT_EQ(format_modifier_list({}), "[]");
  // Quotes, backslashes and newlines are escaped, which keeps a logged list on one line.
  EXPECT_EQ(format_modifier_list({"a\"b\\c\n"}), "[\"a\\\"b\\\\c\\n\"]");
}
