// The one table between Windows virtual keys and X key symbols, read both ways, and characters as
// key symbols.
#include "vk_keysym.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "kestavion_platform/win32.hpp"

using namespace kestavion_platform::real;
namespace w = kestavion_platform::win32;

namespace {

struct Case {
  std::uint32_t vk;
  std::uint32_t keysym;
};

// Every key a binding can name, and the keys the program sends, map to a symbol and back.
TEST(VkKeysymTest, EveryRowReadsBothWays) {
  const Case rows[] = {
      // the modifiers of the chords, each side on its own; the Windows key is Super
      {w::VK_LSHIFT, XK_Shift_L}, {w::VK_RSHIFT, XK_Shift_R}, {w::VK_LCONTROL, XK_Control_L},
      {w::VK_RCONTROL, XK_Control_R}, {w::VK_LMENU, XK_Alt_L}, {w::VK_RMENU, XK_Alt_R},
      {w::VK_LWIN, XK_Super_L}, {w::VK_RWIN, XK_Super_R},
      // letters (as their lower-case symbols), digits, function keys up to F24, keypad digits
      {'A', XK_a}, {'K', XK_k}, {'V', XK_v}, {'Z', XK_z}, {'0', XK_0}, {'9', XK_9},
      {w::VK_F1, XK_F1}, {w::VK_F8, XK_F8}, {w::VK_F12, XK_F12}, {w::VK_F24, XK_F24},
      {w::VK_NUMPAD0, XK_KP_0}, {w::VK_NUMPAD0 + 9, XK_KP_9},
      // named keys
      {w::VK_SPACE, XK_space}, {w::VK_RETURN, XK_Return}, {w::VK_TAB, XK_Tab}, {w::VK_ESCAPE, XK_Escape},
      {w::VK_BACK, XK_BackSpace}, {w::VK_DELETE, XK_Delete}, {w::VK_INSERT, XK_Insert}, {w::VK_HOME, XK_Home},
      {w::VK_END, XK_End}, {w::VK_PRIOR, XK_Prior}, {w::VK_NEXT, XK_Next}, {w::VK_LEFT, XK_Left},
      {w::VK_DOWN, XK_Down}, {w::VK_PAUSE, XK_Pause}, {w::VK_CAPITAL, XK_Caps_Lock}, {w::VK_APPS, XK_Menu},
      {0x2C, XK_Print}, {0x90, XK_Num_Lock}, {0xBA, XK_semicolon}, {0xBF, XK_slash}, {0xDE, XK_apostrophe},
      {0xE2, XK_less},
  };
  for (const auto& [vk, keysym] : rows) {
    EXPECT_EQ(keysym_for_vk(vk), keysym) << std::hex << vk;
    EXPECT_EQ(vk_for_keysym(keysym), vk) << std::hex << keysym;
  }
}

TEST(VkKeysymTest, GenericModifiersAndOtherSymbols) {
  // The generic codes type as the left key and read as down on either side.
  EXPECT_EQ(keysym_for_vk(w::VK_SHIFT), XK_Shift_L);
  EXPECT_EQ(keysym_for_vk(w::VK_CONTROL), XK_Control_L);
  EXPECT_EQ(keysym_for_vk(w::VK_MENU), XK_Alt_L);
  EXPECT_EQ(keysyms_of_vk(w::VK_SHIFT), (std::vector<std::uint32_t>{XK_Shift_L, XK_Shift_R}));
  EXPECT_EQ(keysyms_of_vk(w::VK_CONTROL), (std::vector<std::uint32_t>{XK_Control_L, XK_Control_R}));
  EXPECT_EQ(keysyms_of_vk(w::VK_LWIN), (std::vector<std::uint32_t>{XK_Super_L}));
  // AltGr is the right Alt key of layouts that have it.
  EXPECT_EQ(vk_for_keysym(XK_ISO_Level3_Shift), w::VK_RMENU);
  EXPECT_EQ(keysyms_of_vk(w::VK_RMENU), (std::vector<std::uint32_t>{XK_Alt_R, XK_ISO_Level3_Shift}));
  // Upper-case symbols are their letter's key; symbols and codes without a counterpart give 0.
  EXPECT_EQ(vk_for_keysym(XK_Q), 'Q');
  EXPECT_EQ(vk_for_keysym(XK_udiaeresis), 0u);
  EXPECT_EQ(vk_for_keysym(0), 0u);
  EXPECT_EQ(keysym_for_vk(0), 0u);
  EXPECT_EQ(keysym_for_vk(0xFF), 0u);
  EXPECT_TRUE(keysyms_of_vk(0xFF).empty());
}

TEST(VkKeysymTest, CharactersAsKeySymbols) {
  const std::pair<char32_t, std::uint32_t> rows[] = {
      {U'a', XK_a},          {U'Z', XK_Z},           {U' ', XK_space},       {U'~', XK_asciitilde},
      {U'ü', XK_udiaeresis}, {U'Ä', XK_Adiaeresis},  {U'ß', XK_ssharp},      {U'\u00A0', XK_nobreakspace},
      {U'€', 0x010020AC},    {U'😀', 0x0101F600},    {U'\t', XK_Tab},        {U'\n', XK_Return},
  };
  for (const auto& [c, keysym] : rows) {
    EXPECT_EQ(keysym_for_char(c), keysym) << static_cast<std::uint32_t>(c);
    EXPECT_EQ(char_for_keysym(keysym), c) << std::hex << keysym;
  }
  // A carriage return types a line break; other control characters and surrogates type nothing.
  EXPECT_EQ(keysym_for_char(U'\r'), static_cast<std::uint32_t>(XK_Return));
  for (const char32_t c : {U'\0', U'\x1B', U'\x7F', U'\x85', char32_t{0xD800}, char32_t{0x110000}}) {
    EXPECT_EQ(keysym_for_char(c), 0u) << static_cast<std::uint32_t>(c);
  }
  EXPECT_EQ(char_for_keysym(XK_KP_7), U'7');
  EXPECT_EQ(char_for_keysym(XK_Shift_L), 0u);
  EXPECT_EQ(char_for_keysym(0x0100D800), 0u);
}

}  // namespace
