/*
 * Builds an Icon from raw pixels, taking only a buffer with exactly four bytes per pixel and no
 * zero side.
 */
#include "kestavion_shell/icon.hpp"

#include <fmt/format.h>

namespace kestavion_shell {

std::expected<Icon, ShellError> Icon::from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                                std::uint32_t height) {
  // Widened before multiplying: in 32 bits, 65536x65536 would wrap to 0.
  const auto expected = static_cast<std::uint64_t>(width) * height * 4;
  if (width == 0 || height == 0 || rgba.size() != expected) {
    return std::unexpected(ShellError{fmt::format("invalid icon: {} bytes for {}x{} RGBA pixels (need {})",
                                                  rgba.size(), width, height, expected)});
  }
  return Icon{width, height, std::move(rgba)};
}

}  // namespace kestavion_shell
