/*
 * Pins the built-in default permissions to exact numbers and exact error texts, so that a change
 * to the grants or to the wording shows up as a failing test. The capability decides which shell
 * commands a window's page may call. The opener scope decides separately which addresses may be
 * opened, by matching them against glob patterns. Each test builds its own object or calls a free
 * function, so the tests share no state and can run in any order.
 */
#include "kestavion_shell/capability.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace kestavion_shell;

TEST(Capability, GrantsTheCommandsOfEachGroup) {
  const auto cap = default_capability();
  EXPECT_EQ(cap.command_count(), 107u);
  // The sizes add up to the 107 checked above, so a command added to or taken from a group needs
  // both numbers changed.
  const std::pair<const char*, std::size_t> sizes[] = {{"app", 7},    {"event", 4},   {"image", 5},   {"menu", 22},
                                                       {"opener", 2}, {"path", 8},    {"process", 2}, {"resources", 1},
                                                       {"tray", 11},  {"updater", 4}, {"webview", 4}, {"window", 37}};
  for (const auto& [group, n] : sizes) {
    auto it = std::find_if(cap.grants.begin(), cap.grants.end(), [&](const CommandGroup& g) { return g.group == group; });
    ASSERT_NE(it, cap.grants.end()) << group;
    EXPECT_EQ(it->commands.size(), n) << group;
    // A set drops duplicates, so its size equals n only if no command is listed twice; a repeated
    // name could otherwise hide a missing one behind the right count.
    EXPECT_EQ(std::set<std::string>(it->commands.begin(), it->commands.end()).size(), n) << group << " repeats";
  }
}

// The last two rows use event.listen, which the first row shows to be granted to main, so the
// refusal there comes from the label or the origin alone. Those refusals have their own texts,
// different from the "not allowed" of a missing command. "Event" shows that group names are
// compared with their case.
TEST(Capability, ChecksLabelOriginAndCommand) {
  const auto cap = default_capability();
  const struct {
    const char* label;
    bool local;
    const char* group;
    const char* cmd;
    const char* error;  // nullptr: allowed
  } cases[] = {
      // What the pages use, from both windows.
      {"main", true, "event", "listen", nullptr},
      {"overlay", true, "event", "unlisten", nullptr},
      {"main", true, "window", "toggle_maximize", nullptr},
      {"main", true, "window", "start_dragging", nullptr},
      {"overlay", true, "window", "is_maximized", nullptr},
      {"main", true, "opener", "open_url", nullptr},
      {"main", true, "updater", "download_and_install", nullptr},
      {"main", true, "process", "restart", nullptr},
      // Not granted.
      {"main", true, "window", "set_size", "shell command window.set_size not allowed"},
      {"main", true, "window", "set_position", "shell command window.set_position not allowed"},
      {"main", true, "webview", "create_webview_window", "shell command webview.create_webview_window not allowed"},
      {"main", true, "shell", "execute", "shell command shell.execute not allowed"},
      {"main", true, "Event", "listen", "shell command Event.listen not allowed"},
      // Unknown window, foreign page.
      {"settings", true, "event", "listen", "shell command event.listen refused: window 'settings' has no shell rights"},
      {"main", false, "event", "listen", "shell command event.listen refused: the page is not served by this program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.group + "." + c.cmd);
    auto r = cap.check(c.label, c.local, c.group, c.cmd);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error();
    } else {
      // Stops the test on an unexpected grant, because error() has a meaning only for a refusal.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// A bare "mailto:" passes, so nothing has to follow the scheme there, while "https:/" with one
// slash fails. White space and control characters are refused even behind an allowed prefix.
TEST(OpenerScope, OnlyMailTelAndWebAddresses) {
  const auto scope = default_opener_scope();
  const std::pair<const char*, bool> cases[] = {
      {"https://portal.kestavion.example/konto#sync", true},
      {"http://example.org", true},
      {"mailto:hilfe@kestavion.example?subject=Kestavion%20Feedback", true},
      {"tel:+49301234", true},
      {"mailto:", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.org", false},  // the patterns are matched as written
      {"ftp://example.org", false},
      {"https:/example.org", false},
      {"/usr/bin/xterm", false},
      {"", false},
      {"https://example.org/a b", false},  // white space
      {"https://example.org/\n--foo", false},
      {"https://example.org/\x7f", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(scope.allows(url), allowed) << url;
}

// The star may match nothing, and the whole text must be used up. In "acacac" the star has to take
// "caca": stopping at the first c would leave text over. "acab" fails because "ab" remains after
// its only c.
TEST(OpenerScope, GlobMatch) {
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*c*e", "abcde"));
  EXPECT_TRUE(glob_match("a*c", "acacac"));
  EXPECT_FALSE(glob_match("a*c", "acab"));
  EXPECT_FALSE(glob_match("abc", "ab"));
}
