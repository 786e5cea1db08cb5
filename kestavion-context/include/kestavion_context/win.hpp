#pragma once
// Which kind of application has the focus: from the foreground window's process image name and,
// for browsers and the store-app host, its title. Log target: "kestavion_context::win".
//
//   auto ctx = kestavion_context::detect_foreground_app();   // never fails
//   if (ctx.category == kestavion_context::AppCategory::Email) ...
#include <optional>
#include <string>
#include <string_view>

#include "kestavion_context/app_category.hpp"
#include "kestavion_platform/win32.hpp"

namespace kestavion_context {

// Reads the foreground window afresh. Every failure gives {exe absent, Unknown}.
DetectedContext detect_foreground_app();

// The window's title as UTF-8 (ill-formed UTF-16 replaced by U+FFFD), or "" when it has none or
// it cannot be read.
std::string window_title(kestavion_platform::win32::HWND hwnd);

// The category of a lower-case browser tab title, or nothing when the title is empty or holds no
// keyword of the browser table.
std::optional<AppCategory> refine_browser_category(std::string_view lower_title);

}  // namespace kestavion_context
