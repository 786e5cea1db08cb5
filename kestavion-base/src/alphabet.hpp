#pragma once
// The symbol-value table of an encoding alphabet, shared by the Base64 and Base32 codecs.
#include <array>
#include <cstdint>
#include <string_view>

namespace kestavion_base::codec {

inline constexpr std::uint8_t kNoSymbol = 0xFF;

// Value of each byte as a symbol of `alphabet`, kNoSymbol for the bytes outside it.
constexpr std::array<std::uint8_t, 256> symbol_values(std::string_view alphabet) {
  std::array<std::uint8_t, 256> t{};
  t.fill(kNoSymbol);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

}  // namespace kestavion_base::codec
