#pragma once
// What the pages may ask of the shell: the granted shell commands by group for the window labels
// it names (local pages only), and the URLs the opener may open.
//
//   auto cap = default_capability();
//   cap.check("overlay", true, "event", "listen");        // ok
//   cap.check("main", true, "window", "set_size");        // error: not granted
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_shell {

struct CommandGroup {
  std::string group;                  // "window"
  std::vector<std::string> commands;  // "minimize", "toggle_maximize", ...
};

struct Capability {
  std::string identifier;            // "default"
  std::vector<std::string> windows;  // window labels the grant applies to
  bool local_only = true;            // only pages served from the embedded asset set
  std::vector<CommandGroup> grants;

  std::size_t command_count() const;
  bool grants_command(std::string_view group, std::string_view command) const;
  // Refuses an unknown label, a page that is not local and a command outside the grant, with a
  // text that names what was refused.
  std::expected<void, std::string> check(std::string_view label, bool local, std::string_view group,
                                         std::string_view command) const;
};

// The program's one capability: 107 shell commands for the windows "main" and "overlay".
Capability default_capability();

// The program's own grant beside the configuration's: the main window's hotkey editor may pause
// the global hotkeys while it records a chord (hotkeys.pause, window "main" only).
Capability hotkey_editor_capability();

// URL patterns with "*" standing for any run of characters.
struct OpenerScope {
  std::vector<std::string> allow;

  // True when the URL matches a pattern and holds no control character or white space.
  bool allows(std::string_view url) const;
};

// "mailto:*", "tel:*", "http://*", "https://*".
OpenerScope default_opener_scope();

bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace kestavion_shell
