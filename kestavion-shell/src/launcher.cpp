/*
 * Turns the wanted visibility of windows into browser processes. A scheduled check compares the
 * target with children_ and either launches a browser or sends SIGTERM; a waiter thread per
 * browser reports its exit back to the loop, which clears the entry and, after a requested stop,
 * checks again. children_ is thus the one record of what runs, and an entry stays until its exit
 * is handled. Tasks and waiters hold the shared Reaper instead of the Launcher, so they may
 * outlast it.
 */
#include "launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "kestavion_base/json.hpp"
#include "kestavion_shell/invocation.hpp"
#include "kestavion_base/log.hpp"
#include "runtime_dir.hpp"

extern char** environ;

namespace kestavion_shell::detail {

namespace {
constexpr std::string_view kTarget = "kestavion_shell::launcher";
}

// Exits of browsers reach the loop through this, also after the launcher is gone.
struct Launcher::Reaper {
  // Held while launcher is read and used, so the destructor cannot finish in the middle of a
  // callback.
  std::mutex m;
  Launcher* launcher = nullptr;
};

// The script replaces the history entry; the meta refresh leads to the same address where the
// script does not run.
std::string redirect_page(std::string_view url) {
  // The address goes into a JSON string literal (script) and an attribute; both escape what matters.
  std::string js = kestavion_base::json::dump(Json(std::string(url)));
  std::string js_safe;
  for (char c : js) {
    if (c == '<') js_safe += "\\u003c";
    else js_safe += c;
  }
  std::string attr;
  for (char c : url) {
    if (c == '&') attr += "&amp;";
    else if (c == '"') attr += "&quot;";
    else if (c == '<') attr += "&lt;";
    else attr += c;
  }
  return fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url={}\">\n<script>location.replace({});</script>\n"
      "</head><body></body></html>\n",
      attr, js_safe);
}

// The profile of its own keeps Chromium from handing the page to an instance already running and
// exiting at once, which would leave the launcher watching the wrong process. Sizes round to whole
// pixels: 1279.6 becomes 1280. Without a position the placing is left to the browser.
std::vector<std::string> browser_argv(const std::filesystem::path& browser, const std::filesystem::path& profile,
                                      const std::filesystem::path& page_file, LogicalSize size,
                                      std::optional<LogicalPosition> position, bool as_root) {
  std::vector<std::string> argv{
      browser.string(),
      "--user-data-dir=" + profile.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      fmt::format("--window-size={},{}", std::lround(size.width), std::lround(size.height)),
  };
  if (position) argv.push_back(fmt::format("--window-position={},{}", std::lround(position->x), std::lround(position->y)));
  // Chromium refuses to run as root with its sandbox.
  if (as_root) argv.emplace_back("--no-sandbox");
  argv.push_back("--app=file://" + page_file.string());
  return argv;
}

Launcher::Launcher(MainLoop& loop, Options options, TargetFn target, ClosedFn on_user_closed)
    : loop_(loop),
      options_(std::move(options)),
      target_(std::move(target)),
      on_user_closed_(std::move(on_user_closed)),
      reaper_(std::make_shared<Reaper>()) {
  reaper_->launcher = this;
}

// Browsers are told to stop first; clearing the pointer then waits for a callback in progress and
// turns later ones into no-ops. The waiter threads still collect the children.
Launcher::~Launcher() {
  stop_all();
  std::lock_guard lock(reaper_->m);
  reaper_->launcher = nullptr;
}

std::filesystem::path Launcher::page_file(const std::string& label) const {
  return options_.runtime_dir / fmt::format("window-{}.html", label);
}

// Timers are not merged or cancelled; each one reads the state when it fires. Shown at 0 ms and
// hidden at 100 ms with a settle time of 250 ms, the checks at 250 and 350 ms both find the window
// hidden.
void Launcher::schedule(const std::string& label) {
  loop_.post_after(options_.settle, [reaper = reaper_, label] {
    std::lock_guard lock(reaper->m);
    if (reaper->launcher) reaper->launcher->reconcile(label);
  });
}

void Launcher::reconcile(const std::string& label) {
  const auto target = target_(label);
  const bool want = target && target->visible;
  auto it = children_.find(label);
  const bool running = it != children_.end() && !it->second.terminating;
  // A terminating browser still has its entry, so nothing is launched beside it on the same
  // profile; on_exit schedules another check once it is gone.
  if (want && !running && it == children_.end()) {
    launch(label, *target);
  } else if (!want && running) {
    it->second.terminating = true;
    ::kill(it->second.pid, SIGTERM);
  }
}

void Launcher::launch(const std::string& label, const LaunchTarget& target) {
  const auto file = page_file(label);
  if (auto r = write_private_file(file, redirect_page(target.url)); !r) {
    kestavion_base::log::warn(kTarget, "page file not written", {{"label", label}, {"error", r.error()}});
    return;
  }
  if (options_.mode == Mode::Manual) {
    // Logged once per label, though the file is written at each check. The entry also tells
    // stop_all which files to remove.
    if (!announced_[label]) {
      announced_[label] = true;
      kestavion_base::log::info(kTarget, "window page served; open the page file in a browser",
                                {{"label", label}, {"url", target.public_url}, {"page_file", file.string()}});
    }
    return;
  }
  if (::access(options_.browser.c_str(), X_OK) != 0) {
    if (!warned_missing_) {
      warned_missing_ = true;
      kestavion_base::log::warn(kTarget, "browser not found; open the page file yourself",
                                {{"browser", options_.browser.string()}, {"page_file", file.string()}});
    }
    return;
  }
  const auto profile = options_.profile_root / label;
  std::error_code ec;
  std::filesystem::create_directories(options_.profile_root, ec);
  ensure_private_dir(options_.profile_root);
  ensure_private_dir(profile);

  auto argv = browser_argv(options_.browser, profile, file, target.size, target.position, ::geteuid() == 0);
  // Built before the fork: in a program with several threads, the child may only make
  // async-signal-safe calls until execve.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // The parent-death signal set in the child is tied to the thread that forks, so this must run on
  // a thread that lives as long as the browser should.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The browser goes when the program goes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  if (devnull >= 0) ::close(devnull);
  if (pid < 0) {
    kestavion_base::log::warn(kTarget, "browser not started", {{"label", label}, {"error", std::strerror(errno)}});
    return;
  }
  children_[label] = Child{pid, false};
  kestavion_base::log::info(kTarget, "window opened in the browser", {{"label", label}, {"url", target.public_url}});
  // waitpid blocks, so it gets a thread of its own. The loop reference is used only under the lock
  // and while the launcher is registered.
  std::thread([reaper = reaper_, label, pid, &loop = loop_] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(reaper->m);
    if (!reaper->launcher) return;
    loop.post([reaper, label, pid, status] {
      std::lock_guard inner(reaper->m);
      if (reaper->launcher) reaper->launcher->on_exit(label, pid, status);
    });
  }).detach();
}

void Launcher::on_exit(const std::string& label, pid_t pid, int status) {
  auto it = children_.find(label);
  // Only the process the entry stands for may clear it.
  if (it == children_.end() || it->second.pid != pid) return;
  const bool ours = it->second.terminating;
  // Erased before the callback, so a forget() from there sends no signal to a pid that is already
  // collected.
  children_.erase(it);
  if (ours) {
    schedule(label);  // shown again while it was closing
    return;
  }
  kestavion_base::log::info(kTarget, "browser window closed", {{"label", label}, {"status", status}});
  ::unlink(page_file(label).c_str());
  if (on_user_closed_) on_user_closed_(label);
}

void Launcher::page_connected(const std::string& label) {
  // The page holds its secret now; the file has done its work.
  ::unlink(page_file(label).c_str());
}

void Launcher::forget(const std::string& label) {
  auto it = children_.find(label);
  if (it != children_.end() && !it->second.terminating) {
    it->second.terminating = true;
    ::kill(it->second.pid, SIGTERM);
  }
  ::unlink(page_file(label).c_str());
}

void Launcher::stop_all() {
  for (auto& [label, child] : children_) {
    if (!child.terminating) ::kill(child.pid, SIGTERM);
    child.terminating = true;
    ::unlink(page_file(label).c_str());
  }
  // Pages announced for manual opening have no child entry.
  for (auto& [label, announced] : announced_) ::unlink(page_file(label).c_str());
}

}  // namespace kestavion_shell::detail
