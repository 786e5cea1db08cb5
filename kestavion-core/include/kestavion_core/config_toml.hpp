#pragma once
// The text form of the settings, without any file or credential access: reading "config.toml"
// text into an AppConfig (toml++ plus our reading rules) and our own writer for its exact layout.
#include "kestavion_core/config.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kestavion_core::config {

// Larger settings files are not read at all (a real one is about a kilobyte).
inline constexpr std::size_t kMaxConfigFileBytes = 1024 * 1024;

// The record the text describes, or why it does not read (the reason is for tests and is never
// shown). Every member is optional with its default, except `modifiers` and `key` of a binding;
// unknown keys are ignored; any value of the wrong kind, any number outside 0..4294967295 for a
// count, and any TOML error make the whole text fail. A plain `cloud.kestavion_api_key` and an old
// `hotkey` table are returned as read (load_config decides about both).
std::expected<AppConfig, std::string> parse_config_toml(std::string_view text);

// The file text of the record in its fixed layout. `cloud.kestavion_api_key` is never written.
// Fails only for text that is not valid UTF-8.
std::expected<std::string, std::string> write_config_toml(const AppConfig& config);

// One TOML string value as the writer writes it: a basic string, or a literal string when the
// text holds a backslash and a literal form can hold it, multi-line when it holds a line break.
std::expected<std::string, std::string> toml_string(std::string_view text);

}  // namespace kestavion_core::config
