/*
 * Turns a category into one of two fixed spellings through a switch each; the returned views point
 * to string literals and stay valid for the whole run.
 */
#include "kestavion_context/app_category.hpp"

namespace kestavion_context {

std::string_view app_category_name(AppCategory category) {
  // With no default label, a compiler that warns about unhandled enumerators points here when a
  // category is added.
  switch (category) {
    case AppCategory::Email: return "email";
    case AppCategory::SocialMedia: return "social_media";
    case AppCategory::Code: return "code";
    case AppCategory::Editor: return "editor";
    case AppCategory::Browser: return "browser";
    case AppCategory::Unknown: break;
  }
  // Unknown and any value outside the enumeration both end here.
  return "unknown";
}

std::string_view app_category_log_name(AppCategory category) {
  switch (category) {
    case AppCategory::Email: return "Email";
    case AppCategory::SocialMedia: return "SocialMedia";
    case AppCategory::Code: return "Code";
    case AppCategory::Editor: return "Editor";
    case AppCategory::Browser: return "Browser";
    case AppCategory::Unknown: break;
  }
  return "Unknown";
}

}  // namespace kestavion_context
