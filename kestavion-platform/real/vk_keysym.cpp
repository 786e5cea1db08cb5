/*
 * Translates between virtual-key codes, X key symbols and characters by arithmetic and table
 * scans, holding no state and needing no X connection. Contiguous blocks of keys are mapped by
 * offset through kRanges and single keys by a linear search of kSpecial; both directions read
 * these same tables, so a new row serves both. The generic modifier codes are answered ahead of
 * the tables because each stands for more than one key. The character functions work on numeric
 * ranges and do not consult the tables.
 */
#include "vk_keysym.hpp"

#include <X11/keysym.h>


namespace kestavion_platform::real {

namespace {

struct Row {
  std::uint32_t vk;
  std::uint32_t keysym;
};

// Specific virtual keys only; the generic Shift, Ctrl and Alt codes are below.
constexpr Row kSpecial[] = {
    {0x08, XK_BackSpace},    {0x09, XK_Tab},          {0x0C, XK_Clear},         {0x0D, XK_Return},
    {0x13, XK_Pause},        {0x14, XK_Caps_Lock},    {0x1B, XK_Escape},        {0x20, XK_space},
    {0x21, XK_Prior},        {0x22, XK_Next},         {0x23, XK_End},           {0x24, XK_Home},
    {0x25, XK_Left},         {0x26, XK_Up},           {0x27, XK_Right},         {0x28, XK_Down},
    {0x29, XK_Select},       {0x2B, XK_Execute},      {0x2C, XK_Print},         {0x2D, XK_Insert},
    {0x2E, XK_Delete},       {0x2F, XK_Help},         {0x5B, XK_Super_L},       {0x5C, XK_Super_R},
    {0x5D, XK_Menu},         {0x6A, XK_KP_Multiply},  {0x6B, XK_KP_Add},        {0x6C, XK_KP_Separator},
    {0x6D, XK_KP_Subtract},  {0x6E, XK_KP_Decimal},   {0x6F, XK_KP_Divide},     {0x90, XK_Num_Lock},
    {0x91, XK_Scroll_Lock},  {0xA0, XK_Shift_L},      {0xA1, XK_Shift_R},       {0xA2, XK_Control_L},
    {0xA3, XK_Control_R},    {0xA4, XK_Alt_L},        {0xA5, XK_Alt_R},         {0xBA, XK_semicolon},
    {0xBB, XK_equal},        {0xBC, XK_comma},        {0xBD, XK_minus},         {0xBE, XK_period},
    {0xBF, XK_slash},        {0xC0, XK_grave},        {0xDB, XK_bracketleft},   {0xDC, XK_backslash},
    {0xDD, XK_bracketright}, {0xDE, XK_apostrophe},   {0xE2, XK_less},
};

// Ranges: digits, letters (lower-case symbols), keypad digits, F1..F24.
struct Range {
  // Both ends are inclusive, and the key symbols must run in the same unbroken order as the codes,
  // since only the first one is stored.
  std::uint32_t first_vk;
  std::uint32_t last_vk;
  std::uint32_t first_keysym;
};
constexpr Range kRanges[] = {
    {'0', '9', XK_0},
    {'A', 'Z', XK_a},
    {0x60, 0x69, XK_KP_0},
    {0x70, 0x87, XK_F1},
};

constexpr std::uint32_t kVkShift = 0x10;
constexpr std::uint32_t kVkControl = 0x11;
constexpr std::uint32_t kVkMenu = 0x12;
constexpr std::uint32_t kVkRightMenu = 0xA5;

}  // namespace

std::uint32_t keysym_for_vk(std::uint32_t vk) {
  if (vk == kVkShift) return XK_Shift_L;
  if (vk == kVkControl) return XK_Control_L;
  if (vk == kVkMenu) return XK_Alt_L;
  for (const auto& r : kRanges) {
    // For example, 0x72 lies two past 0x70 and gives XK_F1 + 2, which is XK_F3.
    if (vk >= r.first_vk && vk <= r.last_vk) return r.first_keysym + (vk - r.first_vk);
  }
  for (const auto& row : kSpecial) {
    if (row.vk == vk) return row.keysym;
  }
  return 0;
}

std::vector<std::uint32_t> keysyms_of_vk(std::uint32_t vk) {
  switch (vk) {
    case kVkShift: return {XK_Shift_L, XK_Shift_R};
    case kVkControl: return {XK_Control_L, XK_Control_R};
    case kVkMenu: return {XK_Alt_L, XK_Alt_R, XK_ISO_Level3_Shift};
    case kVkRightMenu: return {XK_Alt_R, XK_ISO_Level3_Shift};
    default: break;
  }
  const std::uint32_t keysym = keysym_for_vk(vk);
  if (keysym == 0) return {};
  return {keysym};
}

std::uint32_t vk_for_keysym(std::uint32_t keysym) {
  // kRanges holds only the lower-case letter symbols, so upper-case ones are folded here: XK_C
  // gives 'C', as XK_c does below.
  if (keysym >= XK_A && keysym <= XK_Z) return 'A' + (keysym - XK_A);
  if (keysym == XK_ISO_Level3_Shift) return kVkRightMenu;
  for (const auto& r : kRanges) {
    // This is the offset of the last key, not the number of keys: 9 for the digits, hence the
    // inclusive comparison.
    const std::uint32_t count = r.last_vk - r.first_vk;
    if (keysym >= r.first_keysym && keysym <= r.first_keysym + count) return r.first_vk + (keysym - r.first_keysym);
  }
  for (const auto& row : kSpecial) {
    if (row.keysym == keysym) return row.vk;
  }
  return 0;
}

std::uint32_t keysym_for_char(char32_t c) {
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<std::uint32_t>(c);
  // Surrogates are not characters and give 0; U+20AC gives 0x010020AC.
  if (c > 0xFF && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF)) return 0x01000000u | static_cast<std::uint32_t>(c);
  return 0;
}

char32_t char_for_keysym(std::uint32_t keysym) {
  if (keysym == XK_Return || keysym == XK_KP_Enter) return U'\n';
  if (keysym == XK_Tab) return U'\t';
  // Keypad digits do not round-trip: XK_KP_7 gives '7', but keysym_for_char turns '7' into XK_7.
  if (keysym >= XK_KP_0 && keysym <= XK_KP_9) return U'0' + (keysym - XK_KP_0);
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return static_cast<char32_t>(keysym);
  if ((keysym & 0xFF000000u) == 0x01000000u) {
    const char32_t c = keysym & 0x00FFFFFFu;
    if (c > 0xFF && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF)) return c;
  }
  return 0;
}

}  // namespace kestavion_platform::real
