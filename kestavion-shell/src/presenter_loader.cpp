// Choosing whether the windows are shown, and loading the presenter's module when they are.
#include <dlfcn.h>

#include <fmt/format.h>

#include <mutex>

#include "kestavion_base/thread.hpp"
#include "kestavion_platform/env.hpp"
#include "presenter.hpp"

namespace kestavion_shell::detail {

namespace {

// Both names must match what the module is built as: the file name is looked for beside the
// program, and the entry is found by its plain text, so a mismatch shows only at run time, as an
// error from factory().
constexpr const char* kModuleName = "kestavion-shell-gtk.so";
constexpr const char* kEntry = "kv_shell_presenter_create";

// Paths are tried in this order, so a module beside the program wins over the one at the build's
// path. If /proc/self/exe cannot be read, only the build's path is left, and without that macro
// the list is empty.
std::vector<std::filesystem::path> module_candidates() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) out.push_back(exe.parent_path() / kModuleName);
#ifdef KV_SHELL_GTK_MODULE
  out.emplace_back(KV_SHELL_GTK_MODULE);
#endif
  return out;
}

// The module stays loaded for the rest of the process: GTK cannot be unloaded.
std::expected<PresenterFactory, std::string> factory() {
  // The lock covers the whole search, so two callers at once cannot both load the module. Only
  // success is remembered: after a failure the next call searches again.
  static std::mutex m;
  static PresenterFactory loaded = nullptr;
  std::lock_guard lock(m);
  if (loaded) return loaded;
  std::string errors;
  for (const auto& path : module_candidates()) {
    std::error_code ec;
    // An absent file is passed over without a word; only files that exist but do not work add to
    // the error text.
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    // RTLD_NOW makes a missing GTK or WebKit symbol fail here, where it can be reported, rather
    // than at the first call that needs it. RTLD_LOCAL keeps the module's symbols out of the
    // lookup of libraries loaded later.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = ::dlerror();
      errors += fmt::format("; {}: {}", path.string(), e ? e : "cannot be loaded");
      continue;
    }
    auto entry = reinterpret_cast<PresenterFactory>(::dlsym(handle, kEntry));
    if (!entry) {
      errors += fmt::format("; {}: no entry point", path.string());
      continue;
    }
    loaded = entry;
    return loaded;
  }
  // Each entry in errors brings its own leading "; ", so the text reads well with none, one or
  // several of them.
  return std::unexpected(fmt::format("the window module {} is missing{}", kModuleName, errors));
}

}  // namespace

// An explicit setting wins over both flags: "native" answers Native even without a display or
// under test control. The comparison is exact, so "Native" is an error.
std::expected<WindowsMode, std::string> windows_mode(const std::optional<std::string>& setting, bool display,
                                                     bool test_control) {
  if (!setting || setting->empty()) return display && !test_control ? WindowsMode::Native : WindowsMode::None;
  if (*setting == "native") return WindowsMode::Native;
  if (*setting == "none") return WindowsMode::None;
  return std::unexpected(fmt::format("KESTAVION_WINDOWS must be 'native' or 'none', not '{}'", *setting));
}

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (auto v = kestavion_platform::env::get(name); v && !v->empty()) return true;
  }
  return false;
}

namespace {

// Stands in for the presenter while its module loads and GTK starts on a thread of their own
// (together most of a second): calls made meanwhile are kept and handed on in order once it runs.
// When it cannot start, the calls are dropped and the windows stay state only.
class LoadingPresenter final : public Presenter {
 public:
  // At most one of the two is called: run once the real presenter exists, or drop when it could
  // not start.
  struct Call {
    std::function<void(Presenter&)> run;
    std::function<void()> drop;  // answers a waiting caller when the presenter cannot start
  };
  // Held by both the LoadingPresenter and the loading thread, because either may finish first. m
  // guards all the other fields. Calls gather in pending only while real is null and failed is
  // false; once either changes, pending stays empty.
  struct Shared {
    std::mutex m;
    std::unique_ptr<Presenter> real;
    std::vector<Call> pending;
    bool failed = false;
    bool gone = false;
  };

  explicit LoadingPresenter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~LoadingPresenter() override {
    // Declared outside the locked block so that the real presenter is destroyed after the lock is
    // released: its destructor waits for the UI thread, and the mutex should not be held that
    // long.
    std::unique_ptr<Presenter> real;
    {
      std::lock_guard lock(shared_->m);
      // Tells a loading thread that is still at work to keep its presenter to itself, since nobody
      // is left to use it.
      shared_->gone = true;
      real = std::move(shared_->real);
      shared_->pending.clear();
    }
  }

  void define(NativeWindowSpec def) override {
    // The spec is moved out of the closure when it runs, so a stored call can be run only once.
    with([def = std::move(def)](Presenter& p) mutable { p.define(std::move(def)); });
  }
  void forget(const std::string& label) override {
    with([label](Presenter& p) { p.forget(label); });
  }
  void show(const std::string& label, NativeShowStyle style) override {
    with([label, style](Presenter& p) { p.show(label, style); });
  }
  void hide(const std::string& label) override {
    with([label](Presenter& p) { p.hide(label); });
  }
  void minimize(const std::string& label) override {
    with([label](Presenter& p) { p.minimize(label); });
  }
  void unminimize(const std::string& label) override {
    with([label](Presenter& p) { p.unminimize(label); });
  }
  void set_maximized(const std::string& label, bool maximized) override {
    with([label, maximized](Presenter& p) { p.set_maximized(label, maximized); });
  }
  void focus(const std::string& label) override {
    with([label](Presenter& p) { p.focus(label); });
  }
  void move(const std::string& label, LogicalPosition position) override {
    with([label, position](Presenter& p) { p.move(label, position); });
  }
  void set_always_on_top(const std::string& label, bool on) override {
    with([label, on](Presenter& p) { p.set_always_on_top(label, on); });
  }
  void set_ignore_cursor(const std::string& label, bool ignore) override {
    with([label, ignore](Presenter& p) { p.set_ignore_cursor(label, ignore); });
  }
  void start_dragging(const std::string& label) override {
    with([label](Presenter& p) { p.start_dragging(label); });
  }
  void set_tray(std::optional<NativeTray> tray) override {
    with([tray = std::move(tray)](Presenter& p) mutable { p.set_tray(std::move(tray)); });
  }
  void evaluate(const std::string& label, std::string script,
                std::function<void(std::expected<std::string, std::string>)> done) override {
    // Both closures need done, so each holds a copy. A refusal does not come from the UI thread:
    // it runs on the loading thread for calls that were waiting, and on the caller's own thread
    // once the failure is known.
    auto refuse = [done] { done(std::unexpected(std::string("the windows are not shown on a desktop"))); };
    with([label, script, done](Presenter& p) mutable { p.evaluate(label, std::move(script), std::move(done)); }, refuse);
  }
  void inspect(const std::string& label, std::function<void(NativeWindowInfo)> done) override {
    // When there is no presenter, the answer is a default NativeWindowInfo, which has built false
    // and no dialogs.
    with([label, done](Presenter& p) mutable { p.inspect(label, std::move(done)); }, [done] { done(NativeWindowInfo{}); });
  }

 private:
  // Runs, keeps or drops one call, depending on how far the loading has got.
  void with(std::function<void(Presenter&)> run, std::function<void()> drop = {}) {
    {
      std::lock_guard lock(shared_->m);
      if (!shared_->failed) {
        // Run under the lock so that calls from several threads reach the presenter in one order,
        // and so that the destructor cannot take it away meanwhile. This is short because
        // presenter calls only queue their work.
        if (shared_->real) run(*shared_->real);
        else shared_->pending.push_back(Call{std::move(run), std::move(drop)});
        return;
      }
    }
    // Outside the lock: the callback may call this presenter again, and the mutex is not
    // recursive.
    if (drop) drop();
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<Presenter> load_presenter(const PresenterOptions& options, PresenterEvents events,
                                          std::function<void(const std::string& error)> failed) {
  auto shared = std::make_shared<LoadingPresenter::Shared>();
  auto presenter = std::make_unique<LoadingPresenter>(shared);
  // The closure owns copies of everything it uses, as this function returns, and the
  // LoadingPresenter may be destroyed, while the thread is still loading.
  kestavion_base::spawn_detached("kv-gtk-load", [shared, options, events = std::move(events),
                                                 failed = std::move(failed)]() mutable {
    // Copied before events is moved into the factory call below; afterwards events.log could no
    // longer be relied on.
    auto log = events.log;
    std::string error;
    Presenter* made = nullptr;
    if (auto make = factory(); !make) error = make.error();
    else made = (*make)(kPresenterAbi, options, std::move(events), &error);
    // From here real owns the presenter. made serves only as a sign of success, since the object
    // may already have been destroyed through the LoadingPresenter by the time it is tested below.
    std::unique_ptr<Presenter> real(made);
    std::vector<LoadingPresenter::Call> dropped;
    {
      std::lock_guard lock(shared->m);
      if (!real) {
        // Setting failed and emptying the queue under one lock leaves no gap: a call is either in
        // dropped or sees failed and is refused at once.
        shared->failed = true;
        dropped.swap(shared->pending);
      } else if (!shared->gone) {
        // The waiting calls run before real is published, all under the lock, so a call made now
        // on another thread cannot overtake them. If the LoadingPresenter is gone, this is skipped
        // and real is destroyed when the thread's function ends, after the lock is released.
        for (auto& call : shared->pending) call.run(*real);
        shared->pending.clear();
        shared->real = std::move(real);
      }
    }
    if (made && log) log(PresenterLogLevel::Info, "windows shown on the desktop", {{"origin", options.origin}});
    if (!made && failed) failed(error.empty() ? std::string("the presenter did not start") : error);
    // Answered without the lock, and after failed has been told, so callbacks here may use the
    // presenter again.
    for (auto& call : dropped) {
      if (call.drop) call.drop();
    }
  });
  return presenter;
}

}  // namespace kestavion_shell::detail
