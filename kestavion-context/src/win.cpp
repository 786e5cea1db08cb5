/*
 * Turns the window in front of the user into an application category plus a text naming what was
 * seen. The owning process's image path yields a lower-cased executable name, which is looked up
 * in a table; for the store-app host a readable title decides instead, and for browsers a matching
 * title replaces the Browser category. Failing to get a window, process id, handle or path gives a
 * default context, while an unreadable title only falls back to the executable's category.
 */
#include "kestavion_context/win.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"
#include "kestavion_context/app_tables.hpp"
#include "kestavion_platform/win32_error.hpp"

namespace kestavion_context {

namespace klog = kestavion_base::log;
namespace utf = kestavion_base::utf;
namespace win32 = kestavion_platform::win32;

namespace {

constexpr std::string_view kTarget = "kestavion_context::win";
constexpr std::string_view kStoreAppHost = "applicationframehost.exe";

// Table order is the priority: the search stops at the first match, so a title matching records of
// two categories gets the one listed earlier.
std::optional<AppCategory> first_match(std::span<const TitleKeyword> table, std::string_view lower_title) {
  for (const auto& record : table) {
    if (title_matches(record, lower_title)) return record.category;
  }
  return std::nullopt;
}

// The file name of a Win32 path, lower-cased for ASCII letters only.
std::string exe_name(std::u16string_view path) {
  const std::string text = utf::utf16_to_utf8_lossy(path);
  // In "C:\Tools\A.EXE" the last separator is at index 8, so the name starts at 9 and becomes
  // "a.exe".
  const auto slash = text.find_last_of("/\\");
  const std::string_view name = slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
  return utf::ascii_lower(name);
}

std::string with_title(std::string_view exe, std::string_view title) { return fmt::format("{} ({})", exe, title); }

}  // namespace

// Empty stands for both an untitled window and a failed read; callers treat the two alike.
std::string window_title(win32::HWND hwnd) {
  const int length = win32::GetWindowTextLengthW(hwnd);
  if (length <= 0) return {};
  // GetWindowTextW counts the terminating null in the size it is given, so the title "Gmail" needs
  // 6 units.
  std::vector<win32::WCHAR> buffer(static_cast<std::size_t>(length) + 1, u'\0');
  const int read = win32::GetWindowTextW(hwnd, buffer.data(), static_cast<int>(buffer.size()));
  if (read <= 0) return {};
  const auto units = std::min(static_cast<std::size_t>(read), buffer.size() - 1);
  return utf::utf16_to_utf8_lossy(std::u16string_view(buffer.data(), units));
}

std::optional<AppCategory> refine_browser_category(std::string_view lower_title) {
  if (lower_title.empty()) return std::nullopt;
  return first_match(browser_title_table(), lower_title);
}

DetectedContext detect_foreground_app() {
  const win32::HWND hwnd = win32::GetForegroundWindow();
  if (!hwnd) {
    klog::debug(kTarget, "no foreground window");
    return {};
  }

  win32::DWORD pid = 0;
  win32::GetWindowThreadProcessId(hwnd, &pid);
  if (pid == 0) {
    klog::debug(kTarget, "foreground window has no pid");
    return {};
  }

  const win32::HANDLE process = win32::OpenProcess(win32::PROCESS_QUERY_LIMITED_INFORMATION, win32::FALSE, pid);
  if (!process) {
    klog::debug(kTarget, "OpenProcess failed - likely protected process",
                {{"pid", pid}, {"error", win32::last_error_text()}});
    return {};
  }

  std::array<win32::WCHAR, win32::MAX_PATH> path{};
  // Goes in as the buffer's capacity and comes back as the path's length without the null.
  win32::DWORD size = static_cast<win32::DWORD>(path.size());
  const bool queried = win32::QueryFullProcessImageNameW(process, 0, path.data(), &size) != win32::FALSE;
  // Closed before the result is checked, so success and failure both release the handle.
  win32::CloseHandle(process);
  if (!queried) {
    klog::warn(kTarget, "QueryFullProcessImageNameW failed", {{"pid", pid}});
    return {};
  }

  const std::string exe = exe_name(std::u16string_view(path.data(), std::min<std::size_t>(size, path.size())));

  if (exe == kStoreAppHost) {
    const std::string title = utf::ascii_lower(window_title(hwnd));
    // Without a title the host falls through to the executable lookup below.
    if (!title.empty()) {
      const auto matched = first_match(store_app_title_table(), title);
      if (matched) {
        klog::debug(kTarget, "uwp title matched",
                    {{"pid", pid}, {"exe", exe}, {"title", title}, {"cat", app_category_log_name(*matched)}});
      } else {
        klog::debug(kTarget, "uwp title did not match any pattern", {{"pid", pid}, {"exe", exe}, {"title", title}});
      }
      // An unmatched title still goes into the text, with category Unknown.
      return {matched.value_or(AppCategory::Unknown), with_title(exe, title)};
    }
  }

  const AppCategory category = lookup_executable(exe).value_or(AppCategory::Unknown);

  if (category == AppCategory::Browser) {
    const std::string title = utf::ascii_lower(window_title(hwnd));
    // When no keyword matches, the category stays Browser and the text stays the bare executable
    // name.
    if (const auto refined = refine_browser_category(title)) {
      klog::debug(kTarget, "browser tab refined category",
                  {{"pid", pid}, {"exe", exe}, {"title", title}, {"refined", app_category_log_name(*refined)}});
      return {*refined, with_title(exe, title)};
    }
  }

  klog::debug(kTarget, "detected foreground app",
              {{"pid", pid}, {"exe", exe}, {"category", app_category_log_name(category)}});
  return {category, exe};
}

}  // namespace kestavion_context
