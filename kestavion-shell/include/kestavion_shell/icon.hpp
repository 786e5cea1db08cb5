#pragma once
// An image of 8-bit RGBA pixels, row by row (window and tray icons).
#include <cstdint>
#include <expected>
#include <vector>

#include "kestavion_shell/error.hpp"

namespace kestavion_shell {

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes

  // Refuses an empty image or one whose byte count is not width * height * 4.
  static std::expected<Icon, ShellError> from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                   std::uint32_t height);
};

}  // namespace kestavion_shell
