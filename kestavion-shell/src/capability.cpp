// The pages' shell rights and the opener's URL scope.
#include "kestavion_shell/capability.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kestavion_shell {

// Adds up the list lengths as they stand, so a command listed in two grants counts twice; with no
// grants the sum is 0.
std::size_t Capability::command_count() const {
  std::size_t n = 0;
  for (const auto& g : grants) n += g.commands.size();
  return n;
}

bool Capability::grants_command(std::string_view group, std::string_view command) const {
  for (const auto& g : grants) {
    if (g.group != group) continue;
    // The first grant of the group decides, whether or not it holds the command. A second grant
    // with the same group name is not looked at, so the commands of one group belong in one entry.
    return std::find(g.commands.begin(), g.commands.end(), command) != g.commands.end();
  }
  return false;
}

std::expected<void, std::string> Capability::check(std::string_view label, bool local, std::string_view group,
                                                   std::string_view command) const {
  // The checks go from the page's origin to its window to the single command, and the first that
  // fails gives the error text. With local_only set, a foreign page is refused here whatever its
  // label.
  if (local_only && !local) {
    return std::unexpected(fmt::format("shell command {}.{} refused: the page is not served by this program",
                                       group, command));
  }
  // Labels are compared whole, without wildcards, so an empty windows list refuses every caller.
  if (std::find(windows.begin(), windows.end(), label) == windows.end()) {
    return std::unexpected(fmt::format("shell command {}.{} refused: window '{}' has no shell rights", group,
                                       command, label));
  }
  if (!grants_command(group, command)) {
    return std::unexpected(fmt::format("shell command {}.{} not allowed", group, command));
  }
  return {};
}

Capability default_capability() {
  Capability cap;
  cap.identifier = "default";
  cap.windows = {"main", "overlay"};
  cap.local_only = true;
  cap.grants = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {// queries
        "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
        "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
        "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme",
        "title",
        // requests
        "close", "hide", "show", "maximize", "minimize", "unmaximize", "toggle_maximize", "set_focus",
        "set_always_on_top", "set_ignore_cursor_events", "start_dragging"}},
  };
  return cap;
}

// Separate from the default capability because grants hold for all windows of a capability: adding
// hotkeys.pause there would give it to the overlay too.
Capability hotkey_editor_capability() {
  Capability cap;
  cap.identifier = "hotkey-editor";
  cap.windows = {"main"};
  cap.local_only = true;
  cap.grants = {{"hotkeys", {"pause"}}};
  return cap;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one backtrack point.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so a star in the pattern is a wildcard even where the
    // text holds a star. It takes nothing at first; mark keeps where its run began.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // A mismatch lets the latest star take one more character and retries behind it. With a*bc
      // on abbc, b matches at 1, c fails at 2, mark goes from 1 to 2, and bc then matches at 2 and
      // 3.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool OpenerScope::allows(std::string_view url) const {
  // A URL never holds control characters or spaces; refusing them keeps a handler from seeing
  // something other than one address.
  if (url.empty() || url.size() > 8192) return false;
  // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and fall under
  // the 0x20 test.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return std::any_of(allow.begin(), allow.end(), [&](const std::string& p) { return glob_match(p, url); });
}

OpenerScope default_opener_scope() { return OpenerScope{{"mailto:*", "tel:*", "http://*", "https://*"}}; }

}  // namespace kestavion_shell
