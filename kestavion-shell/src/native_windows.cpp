// The windows on screen: starting the presenter, handing it the windows and the tray, and taking
// the window manager's view of each window back into the shell's record.
#include <unistd.h>

#include <future>

#include <fmt/format.h>

#include "core.hpp"
#include "http.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_platform/atomic_file.hpp"
#include "kestavion_platform/env.hpp"
#include "runtime_dir.hpp"
#include "server.hpp"

namespace kestavion_shell::detail {

namespace {

constexpr std::string_view kTarget = "kestavion_shell::windows";
// Marks messages that come from the presenter itself, apart from the shell's own about it.
constexpr std::string_view kPresenterTarget = "kestavion_shell::presenter";

// The pages' background, the dark theme's --kv-bg (a page always starts dark): an opaque window shows
// it from its first frame, so there is no blank window before its page paints.
constexpr std::uint32_t kPageBackground = 0x0f1215;

// The pages' icons beside the default window icon, largest last.
constexpr std::string_view kPageIcons[] = {"/kestavion-icon-32.png", "/kestavion-icon-48.png", "/kestavion-icon-64.png",
                                           "/kestavion-icon-128.png", "/kestavion-icon-256.png"};

// No default case, so a compiler can warn when a level is added; a value outside the enum is
// logged as Info.
kestavion_base::log::Level log_level(PresenterLogLevel level) {
  switch (level) {
    case PresenterLogLevel::Debug: return kestavion_base::log::Level::Debug;
    case PresenterLogLevel::Info: return kestavion_base::log::Level::Info;
    case PresenterLogLevel::Warn: return kestavion_base::log::Level::Warn;
    case PresenterLogLevel::Error: return kestavion_base::log::Level::Error;
  }
  return kestavion_base::log::Level::Info;
}

std::filesystem::path cache_home() {
  // A relative path is ignored, as the XDG rules demand: "cache" falls through to .cache under
  // HOME.
  if (auto xdg = kestavion_platform::env::get("XDG_CACHE_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
  if (auto home = kestavion_platform::env::get("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".cache";
  return "/tmp";
}

// A private folder, made with its parents when missing. Every folder made here is 0700: the data
// folder itself may be made here first (before the program's stores write into it).
bool private_dir(const std::filesystem::path& dir) {
  // Parents come first, since the second step deals with the folder itself. Either failure is
  // logged here, so the caller only needs the result.
  if (const auto ec = kestavion_platform::atomic_file::create_private_dirs(dir.parent_path())) {
    kestavion_base::log::warn(kTarget, "web data folder unusable",
                              {{"error", fmt::format("cannot create {}: {}", dir.parent_path().string(), ec.message())}});
    return false;
  }
  if (auto r = ensure_private_dir(dir); !r) {
    kestavion_base::log::warn(kTarget, "web data folder unusable", {{"error", r.error()}});
    return false;
  }
  return true;
}

}  // namespace

// Needs the server, whose origin the pages use. When it gives up, or loading fails later,
// presenter is empty and the other methods here do nothing or return an error, while the window
// records stay usable.
void Core::start_presenter(const std::optional<std::filesystem::path>& data_dir) {
  PresenterOptions options;
  options.origin = server->origin();
  // Local storage under the data folder (the stable port keeps the origin, so it survives restarts);
  // the cache under the user's, one per data folder like the runtime folder.
  options.web_data_dir = (data_dir ? *data_dir : runtime_dir) / "webview";
  // The key gives each data folder a cache of its own, so two instances with different data do not
  // share one.
  options.web_cache_dir = cache_home() / "kestavion" / ("webview-" + data_dir_key(data_dir));
  options.runtime_dir = runtime_dir;
  options.sandbox = ::geteuid() != 0;
#ifdef KV_SHELL_DEVELOPER_TOOLS
  options.developer_tools = true;
#endif
  if (!private_dir(options.web_data_dir) || !private_dir(options.web_cache_dir)) {
    kestavion_base::log::warn(kTarget, "the windows are not shown; they are kept as state");
    return;
  }
  if (!options.sandbox) {
    kestavion_base::log::warn(kTarget, "the web views run without their sandbox: the program runs as root");
  }

  PresenterEvents events;
  // Weak, because Core owns the presenter: a shared pointer in its callbacks could keep Core alive
  // through its own member.
  auto weak = weak_from_this();
  events.window_changed = [weak](NativeWindowReport report) {
    if (auto c = weak.lock()) {
      // The record is changed on the main loop only. The task captures the weak pointer again, not
      // c, so a queued report neither prolongs Core's life nor runs after its end.
      c->loop.post([weak, report = std::move(report)] {
        if (auto core = weak.lock()) core->native_report(report);
      });
    }
  };
  events.close_requested = [weak](const std::string& label) {
    if (auto c = weak.lock()) {
      c->loop.post([weak, label] {
        // The window may have been removed between the event and this task.
        if (auto core = weak.lock(); core && core->has_window(label)) (void)core->request_close(label);
      });
    }
  };
  events.tray_menu = [weak](const std::string& item) {
    if (auto c = weak.lock()) {
      c->loop.post([weak, item] {
        if (auto core = weak.lock()) (void)core->tray_menu(item);
      });
    }
  };
  events.display_lost = [weak] {
    auto c = weak.lock();
    if (!c) return;
    // A configured handler replaces the default, which is to log the loss and exit with code 1.
    // Unlike the events above, this runs directly on the reporting thread.
    if (c->config.on_display_lost) {
      c->config.on_display_lost();
      return;
    }
    kestavion_base::log::error(kTarget, "the windows' display is lost");
    c->request_exit(1, false);
  };
  // Captures nothing of Core, so messages still get through while Core is being torn down.
  events.log = [](PresenterLogLevel level, const std::string& message, std::vector<PresenterLogField> fields) {
    std::vector<kestavion_base::log::Field> out;
    for (auto& f : fields) out.emplace_back(f.name, f.value);
    kestavion_base::log::emit(log_level(level), kPresenterTarget, message, out);
  };

  presenter = load_presenter(options, std::move(events), [weak](const std::string& error) {
    auto c = weak.lock();
    if (!c) return;
    // Dropped on the main loop first, so whatever reads the log afterwards finds the state only.
    c->loop.post([weak] {
      // Posted rather than done in the callback, so the presenter is not destroyed from inside its
      // own call and the loop never sees it vanish halfway through a task.
      if (auto core = weak.lock()) core->presenter.reset();
    });
    kestavion_base::log::warn(kTarget, "the windows cannot be shown; they are kept as state", {{"error", error}});
  });
  const AssetServer assets(context, {});
  for (auto path : kPageIcons) {
    // An icon that is not served is skipped; the others keep their order. Windows presented before
    // this point would go without them.
    if (auto answer = assets.get(path); answer.status == 200) page_icons_.push_back(std::move(answer.body));
  }
}

// Takes the fixed traits from the configuration but size, position, always-on-top and cursor
// handling from the record, so a window defined late appears in its current state, not its initial
// one.
void Core::present_window(const WindowRecord& r) {
  if (!presenter) return;
  const auto& c = r.config;
  NativeWindowSpec def;
  def.label = c.label;
  def.title = c.title;
  def.url = page_address(server->port(), c.page, r.secret);
  def.size = r.size;
  def.min_size = c.min_size;
  def.max_size = c.max_size;
  def.position = r.position;
  def.decorations = c.decorations;
  def.transparent = c.transparent;
  def.resizable = c.resizable;
  def.always_on_top = r.always_on_top;
  def.skip_taskbar = c.skip_taskbar;
  def.ignore_cursor = r.ignore_cursor;
  // A transparent window gets no colour, which would otherwise show behind its page.
  if (!c.transparent) def.background = kPageBackground;
  def.icon = context.default_window_icon;
  def.icon_pngs = page_icons_;
  presenter->define(std::move(def));
}

void Core::present_tray() {
  // Presenter and tray may come in either order, but this has to be called once both exist.
  if (!presenter || !tray) return;
  const auto& c = tray->config;
  presenter->set_tray(NativeTray{c.id, c.icon, c.tooltip, c.menu});
}

void Core::native_report(const NativeWindowReport& report) {
  auto it = windows.find(report.label);
  // A report can arrive after its window was removed.
  if (it == windows.end()) return;
  auto& r = it->second;
  // Compared before the record is overwritten. Maximizing counts even at an unchanged size, while
  // a change of focus or position alone sends the page no event.
  const bool resized = r.size.width != report.size.width || r.size.height != report.size.height ||
                       r.maximized != report.maximized;
  r.size = report.size;
  // The position of an unmapped window says nothing, so the last one on screen is kept for showing
  // it again.
  if (report.mapped) r.position = report.position;
  r.maximized = report.maximized;
  r.minimized = report.minimized;
  r.focused = report.focused;
  update_hotkey_pause();
  if (resized) {
    (void)emit(r.config.label, "kv:window-resized",
               Json{{"width", r.size.width}, {"height", r.size.height}, {"maximized", r.maximized}});
  }
}

std::expected<std::uint64_t, std::string> Core::start_page_eval(const std::string& label, std::string script) {
  if (!presenter) return std::unexpected(std::string("the windows are not shown on a desktop"));
  if (!windows.contains(label)) return std::unexpected(fmt::format("no window labelled '{}'", label));
  const auto id = ++eval_seq_;
  // The empty slot is stored before the script starts, so a caller asking early finds the
  // evaluation pending and not unknown.
  evals_.write([&](auto& m) { m[id] = std::nullopt; });
  presenter->evaluate(label, std::move(script), [weak = weak_from_this(), id](std::expected<std::string, std::string> r) {
    // Written straight into evals_ without a detour over the loop; access goes through write() on
    // both sides.
    if (auto c = weak.lock()) c->evals_.write([&](auto& m) { m[id] = std::move(r); });
  });
  return id;
}

// An empty optional means still running; otherwise it holds the script's result or an error. A
// finished result is handed out once: asking again for the same id gives "no evaluation".
std::optional<std::expected<std::string, std::string>> Core::page_eval_result(std::uint64_t id) {
  return evals_.write([&](auto& m) -> std::optional<std::expected<std::string, std::string>> {
    auto it = m.find(id);
    if (it == m.end()) return std::unexpected(fmt::format("no evaluation {}", id));
    if (!it->second) return std::nullopt;
    // Moved out first, because erasing destroys the stored value.
    auto r = std::move(*it->second);
    m.erase(it);
    return r;
  });
}

std::expected<NativeWindowInfo, std::string> Core::native_info(const std::string& label) {
  if (!presenter) return std::unexpected(std::string("the windows are not shown on a desktop"));
  if (!windows.contains(label)) return std::unexpected(fmt::format("no window labelled '{}'", label));
  // Shared with the callback, so an answer that comes after the timeout still has a promise to
  // write to.
  auto promise = std::make_shared<std::promise<NativeWindowInfo>>();
  auto future = promise->get_future();
  presenter->inspect(label, [promise](NativeWindowInfo info) { promise->set_value(info); });
  // Blocks the calling thread for up to ten seconds.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return std::unexpected(std::string("the presenter did not answer"));
  }
  return future.get();
}

}  // namespace kestavion_shell::detail
