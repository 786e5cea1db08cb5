#pragma once
// The launcher: shows the windows' pages in Chromium.
//
// With a display, a window that is shown opens as a Chromium app window of its own (one browser
// process per window, its profile under the data folder, so each window's web storage survives
// restarts); hiding the window closes that browser, and showing it again opens the page anew (the
// page itself lives on in the shell: its secret, its events and its state). The browser is sent
// to the page through a 0600 file in the runtime folder, so the secret never appears on a command
// line; the file is removed once the page has connected. A browser that the user closes is a close
// request of its window. Visibility settles for a moment before the launcher acts, so a window
// shown and hidden again at once (the overlay's first paint) opens nothing.
//
// Without a display the launcher writes the page file and logs where the page is served and where
// the file is, for a browser the user opens. Everything here runs on the main loop.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestavion_shell/windows.hpp"
#include "main_loop.hpp"

namespace kestavion_shell::detail {

struct LaunchTarget {
  bool visible = false;
  std::string url;  // page address with the secret in the fragment
  std::string public_url;  // the same without the fragment, for the log
  LogicalSize size;
  std::optional<LogicalPosition> position;
};

// A page that sends the browser on to `url` without keeping itself in the history.
std::string redirect_page(std::string_view url);

std::vector<std::string> browser_argv(const std::filesystem::path& browser, const std::filesystem::path& profile,
                                      const std::filesystem::path& page_file, LogicalSize size,
                                      std::optional<LogicalPosition> position, bool as_root);

class Launcher {
 public:
  enum class Mode { Browser, Manual };
  struct Options {
    Mode mode = Mode::Manual;
    std::filesystem::path browser = "/usr/bin/chromium";
    std::filesystem::path runtime_dir;
    std::filesystem::path profile_root;
    std::chrono::milliseconds settle{250};
  };
  using TargetFn = std::function<std::optional<LaunchTarget>(const std::string& label)>;
  using ClosedFn = std::function<void(const std::string& label)>;

  Launcher(MainLoop& loop, Options options, TargetFn target, ClosedFn on_user_closed);
  ~Launcher();

  void schedule(const std::string& label);
  void page_connected(const std::string& label);
  void forget(const std::string& label);
  void stop_all();
  std::filesystem::path page_file(const std::string& label) const;

 private:
  struct Child {
    pid_t pid = 0;
    bool terminating = false;
  };
  struct Reaper;

  void reconcile(const std::string& label);
  void launch(const std::string& label, const LaunchTarget& target);
  void on_exit(const std::string& label, pid_t pid, int status);

  MainLoop& loop_;
  Options options_;
  TargetFn target_;
  ClosedFn on_user_closed_;
  std::map<std::string, Child> children_;
  std::map<std::string, bool> announced_;
  std::shared_ptr<Reaper> reaper_;
  bool warned_missing_ = false;
};

}  // namespace kestavion_shell::detail
