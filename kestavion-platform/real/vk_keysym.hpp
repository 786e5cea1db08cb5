#pragma once
// Windows virtual-key codes and X key symbols, both ways, from one table; and characters as key
// symbols. Shared by the real-desktop module and the X test client.
#include <cstdint>
#include <vector>

namespace kestavion_platform::real {

// The key symbol a virtual key types or is grabbed as (the left key for the generic Shift, Ctrl
// and Alt codes); 0 for a code without one.
std::uint32_t keysym_for_vk(std::uint32_t vk);
// Every key symbol whose key counts as the virtual key being down: both sides for the generic
// codes, and the AltGr symbol for the right Alt key.
std::vector<std::uint32_t> keysyms_of_vk(std::uint32_t vk);
// The specific virtual key of a key symbol (upper-case letters give their letter); 0 for none.
std::uint32_t vk_for_keysym(std::uint32_t keysym);

// The key symbol that types a character: Latin-1 symbols for U+0020..U+00FF, the Unicode symbols
// (0x01000000 + code point) above, Return for a line break and Tab; 0 for other control characters.
std::uint32_t keysym_for_char(char32_t c);
// The character a key symbol types (the inverse for those key symbols; keypad digits too); 0 for none.
char32_t char_for_keysym(std::uint32_t keysym);

}  // namespace kestavion_platform::real
