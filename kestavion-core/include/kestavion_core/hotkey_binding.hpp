#pragma once
// Checking a key binding entered on the hotkey page before it is registered and stored. Stricter
// than the hotkey parser: only the four modifier names, only F1 to F12. Texts are shown unchanged.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_core::config {

// Success, or one German sentence: no modifier, the first unknown modifier, an unknown key name,
// or a modifier-only chord with a single modifier. Compares bytes; nothing is trimmed or folded.
std::expected<void, std::string> validate_hotkey_binding(const std::vector<std::string>& modifiers,
                                                         std::string_view key);

}  // namespace kestavion_core::config
