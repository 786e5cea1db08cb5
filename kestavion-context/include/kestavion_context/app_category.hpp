#pragma once
// The kind of application that has the focus, and what the foreground detection found.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestavion_context {

enum class AppCategory : std::uint8_t { Email = 0, SocialMedia = 1, Code = 2, Editor = 3, Browser = 4, Unknown = 5 };

// "email", "social_media", "code", "editor", "browser", "unknown": the name in pipeline events and
// the settings member of the category's style.
std::string_view app_category_name(AppCategory category);

// "Email", "SocialMedia", "Code", "Editor", "Browser", "Unknown": the name in the detection's logs.
std::string_view app_category_log_name(AppCategory category);

struct DetectedContext {
  AppCategory category = AppCategory::Unknown;
  // The lower-case executable file name ("winword.exe"); for a refined browser tab and for the
  // store-app host followed by a blank and the lower-case window title in parentheses. Absent when
  // the detection failed.
  std::optional<std::string> exe;

  bool operator==(const DetectedContext&) const = default;
};

}  // namespace kestavion_context
