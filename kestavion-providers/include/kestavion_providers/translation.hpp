#pragma once
// The settings of a translation request: the prompt with the German language names, the user
// template, model, temperature and token limit.
#include "kestavion_providers/rewrite.hpp"

#include <string>
#include <string_view>

namespace kestavion_providers {

inline constexpr std::string_view TRANSLATION_USER_TEMPLATE = "Eingabe:\n{raw}\n\nUebersetzung:\n";
inline constexpr std::string_view TRANSLATION_MODEL = "mistral-small-latest";
inline constexpr float TRANSLATION_TEMPERATURE = 0.3f;
inline constexpr std::uint32_t TRANSLATION_MAX_TOKENS = 1500;

// The German name of a language code ("en" -> "Englische"), compared exactly; "Zielsprache" for
// a code not in the table.
std::string_view translation_language_name(std::string_view code);

// The translation prompt with the source name in the source line and the target name in both
// target places.
std::string translation_system_prompt(std::string_view source_name, std::string_view target_name);

// The rewrite settings of a translation from one code to another (as stored in the settings).
RewriteSettings translation_rewrite_settings(std::string_view source_code, std::string_view target_code);

// "Uebersetzer {source} -> {target}", the label in logs.
std::string translation_label(std::string_view source_code, std::string_view target_code);

}  // namespace kestavion_providers
