// Choosing the backend, loading the real one's module, and relaying the module's reports (hotkeys,
// key input, foreground changes, log lines) into the desktop's message queues and hooks.
#include "kestavion_platform/backend.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "audio_host_internal.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_platform/env.hpp"
#include "real_backend.hpp"
#include "virtual_desktop_impl.hpp"

namespace kestavion_platform {

namespace {

namespace klog = kestavion_base::log;

constexpr std::string_view kTarget = "kestavion_platform::backend";
constexpr std::string_view kModuleTarget = "kestavion_platform::real";

// Null means that the virtual counterpart is in use. Each pointer is set at most once, under
// load_mutex(), and read without a lock.
std::atomic<real::Desktop*> g_desktop{nullptr};
std::atomic<real::Audio*> g_audio{nullptr};

std::mutex& lost_mutex() {
  static auto* m = new std::mutex;  // never destroyed: the module's threads may report until the end
  return *m;
}
// Read and replace it only while holding lost_mutex().
std::function<void()>& lost_handler() {
  static auto* handler = new std::function<void()>;
  return *handler;
}

// A variable that exists but is empty counts as not set.
bool set(std::string_view name) {
  const auto v = env::get(name);
  return v && !v->empty();
}

// The module's reports, from its threads. They take the desktop's lock; the library never holds
// that lock while it calls into the module.
class Relay final : public real::Host {
 public:
  void log(real::LogLevel level, std::string_view message, const real::LogFields& fields) override {
    // Indexed by the numeric value of real::LogLevel, so the entries must keep that enum's order.
    static constexpr klog::Level kLevels[] = {klog::Level::Debug, klog::Level::Info, klog::Level::Warn, klog::Level::Error};
    std::string line(message);
    for (const auto& [name, value] : fields) line += " " + name + "=" + value;
    klog::emit(kLevels[static_cast<int>(level)], kModuleTarget, line);
  }

  // Finds the registration that owns the grab and posts at most one hotkey message. An auto-repeat
  // is dropped if the registration asked for MOD_NOREPEAT, yet the search still ends there. A grab
  // without a registration is ignored.
  void hotkey(std::uint64_t grab, bool repeat) override {
    auto& d = vdesk::desktop();
    std::lock_guard lock(d.m);
    if (d.hotkeys_paused) return;  // a press that crossed the release of the grabs
    for (const auto& r : d.registrations) {
      if (r.grab != grab) continue;
      if (!(repeat && (r.modifiers & win32::MOD_NOREPEAT))) d.post_hotkey_locked(r);
      return;
    }
  }

  void key_input() override {
    auto& d = vdesk::desktop();
    std::lock_guard lock(d.m);
    d.post_raw_input_locked(false);
  }

  void foreground_changed(std::uint64_t window, std::uint32_t pid) override {
    auto& d = vdesk::desktop();
    std::lock_guard lock(d.m);
    // The hooks expect a win32 handle, so the module's window number is translated first.
    d.raise_foreground_hooks_locked(win32::handle_value(real_backend::window_handle(window)), pid, pid);
  }

  void display_lost() override {
    std::function<void()> handler;
    {
      std::lock_guard lock(lost_mutex());
      // Copied under the lock and called outside it, so a handler may itself call
      // on_display_lost() without deadlocking.
      handler = lost_handler();
    }
    if (handler) handler();
    else klog::error(kModuleTarget, "connection to the X server lost");
  }

  void audio_devices_changed() override { audio::detail::devices_changed(); }
};

Relay& relay() {
  static Relay* r = new Relay();  // never destroyed: the module's threads may report until the end
  return *r;
}

// Serialises opening the parts: it covers both the "already open?" checks in the use_real
// functions and the cached handle in module_handle().
std::mutex& load_mutex() {
  static std::mutex m;
  return m;
}

// The module beside the program, else where the build put it.
std::expected<void*, std::string> module_handle() {
  // Unguarded here, so callers must hold load_mutex(). The handle is kept for later calls, which
  // lets desktop and audio share one loaded module; after a failure it is still null and the next
  // call searches again.
  static void* handle = nullptr;
  if (handle) return handle;
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  // Gives the program's real location whatever the working directory is. If the link can't be
  // read, only the build directory is tried.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) candidates.push_back(exe.parent_path() / real::kModuleFile);
  candidates.push_back(std::filesystem::path(KV_REAL_MODULE_DIR) / real::kModuleFile);
  std::string errors;
  for (const auto& path : candidates) {
    if (!std::filesystem::exists(path, ec)) continue;
    // RTLD_NOW makes unresolved functions fail here, where the next candidate can still be tried,
    // instead of at their first call. RTLD_LOCAL keeps the module's symbols from serving libraries
    // loaded later.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) return handle;
    // A later candidate's error replaces an earlier one. The "was not found" text below is used
    // when no load error was recorded.
    if (const char* e = dlerror()) errors = e;
  }
  return std::unexpected(errors.empty() ? std::string("the desktop module ") + real::kModuleFile + " was not found" : errors);
}

// One part of the module (the desktop or the audio host), opened with the relay as its host.
template <class Part>
std::expected<Part*, std::string> open_part(const char* symbol) {
  using Open = Part* (*)(int, real::Host*, std::string*);
  auto handle = module_handle();
  if (!handle) return std::unexpected(handle.error());
  // The cast is unchecked: the exported function must have exactly the signature of Open.
  auto* open = reinterpret_cast<Open>(dlsym(*handle, symbol));
  if (!open) return std::unexpected(std::string("the desktop module lacks ") + symbol);
  std::string error;
  // The relay is handed over here, so reports may arrive from the module's threads before the part
  // has been published in its global pointer.
  Part* part = open(real::kInterfaceVersion, &relay(), &error);
  if (!part) return std::unexpected(error);
  return part;
}

}  // namespace

real::Desktop* real_backend::desktop() { return g_desktop.load(std::memory_order_acquire); }
real::Audio* real_backend::audio() { return g_audio.load(std::memory_order_acquire); }

namespace backend {

// Decides from the environment alone and opens nothing. A valid KESTAVION_DESKTOP wins, then the
// test control channel, then DISPLAY; otherwise kind keeps its default. With both WAYLAND_DISPLAY
// and DISPLAY set and nothing else, the result is Kind::Real with wayland_with_x11 true.
Choice choose() {
  Choice c;
  c.wayland_without_x11 = set("WAYLAND_DISPLAY") && !set("DISPLAY");
  c.wayland_with_x11 = set("WAYLAND_DISPLAY") && set("DISPLAY");
  if (const auto forced = env::get("KESTAVION_DESKTOP"); forced && !forced->empty()) {
    if (*forced == "real" || *forced == "virtual") {
      c.kind = *forced == "real" ? Kind::Real : Kind::Virtual;
      c.forced = true;
      c.reason = "KESTAVION_DESKTOP=" + *forced;
      return c;
    }
    klog::warn(kTarget, "KESTAVION_DESKTOP is neither \"real\" nor \"virtual\"; choosing as if it were unset",
               {{"value", *forced}});
  }
  // Checked before DISPLAY, so a run under test control does not take over the real desktop just
  // because one is present.
  if (set("KESTAVION_TEST_CONTROL")) {
    c.reason = "test control channel";
  } else if (set("DISPLAY")) {
    c.kind = Kind::Real;
    c.reason = "X11 display";
  } else {
    c.reason = c.wayland_without_x11 ? "Wayland session without X11" : "no display";
  }
  return c;
}

// Calling it again after a success does nothing and returns success. On failure neither the
// process table nor the global pointer has changed.
std::expected<void, std::string> use_real_desktop() {
  std::lock_guard lock(load_mutex());
  if (g_desktop.load()) return {};
  auto desktop = open_part<real::Desktop>(real::kOpenDesktopSymbol);
  if (!desktop) return std::unexpected(desktop.error());
  {
    // The program's own windows belong to this process as the other programs see it.
    auto& d = vdesk::desktop();
    std::lock_guard dl(d.m);
    // The old entry must go while own_pid still holds its key; the table is then refilled under
    // the real process id.
    d.processes.erase(d.own_pid);
    d.own_pid = static_cast<win32::DWORD>(getpid());
    d.processes[d.own_pid] = vdesk::Process{d.own_pid, u"/proc/self/exe", false, true};
  }
  // Published last, so a thread that finds the desktop set also finds the process table already
  // switched to the real id.
  g_desktop.store(*desktop, std::memory_order_release);
  return {};
}

// Independent of the desktop: it can fail and leave audio virtual while the desktop is real.
std::expected<void, std::string> use_real_audio() {
  std::lock_guard lock(load_mutex());
  if (g_audio.load()) return {};
  auto audio = open_part<real::Audio>(real::kOpenAudioSymbol);
  if (!audio) return std::unexpected(audio.error());
  g_audio.store(*audio, std::memory_order_release);
  return {};
}

// These two report what has actually been opened, which can differ from what choose() picked.
Kind desktop_kind() { return g_desktop.load() ? Kind::Real : Kind::Virtual; }
Kind audio_kind() { return g_audio.load() ? Kind::Real : Kind::Virtual; }
std::string_view name(Kind kind) { return kind == Kind::Real ? "real" : "virtual"; }

// Chooses a backend, opens it and returns the desktop's kind. An unforced choice falls back to the
// virtual side with a warning; a forced one returns the error instead.
std::expected<Kind, std::string> start() {
  const Choice choice = choose();
  if (choice.wayland_without_x11) {
    klog::warn(kTarget,
               "Globale Tastenkürzel und das Tippen in andere Programme brauchen eine X11-Sitzung; unter Wayland "
               "ohne X11 stehen sie nicht zur Verfügung. Die Seiten des Programms funktionieren weiter.");
  }
  Kind kind = choice.kind;
  if (choice.wayland_with_x11 && kind == Kind::Real) {
    // XWayland sees the keys only while one of its own windows has the focus.
    klog::warn(kTarget,
               "Unter Wayland erreichen globale Tastenkürzel und das Tippen nur Programme, die über XWayland "
               "laufen; für alle Programme braucht es eine X11-Sitzung.");
  }
  if (kind == Kind::Real) {
    auto desktop = use_real_desktop();
    auto audio = desktop ? use_real_audio() : std::expected<void, std::string>{};
    if (!desktop || !audio) {
      const std::string error = desktop ? audio.error() : desktop.error();
      if (choice.forced) return std::unexpected("KESTAVION_DESKTOP=real: " + error);
      klog::warn(kTarget, "the real desktop cannot be used, running on the virtual one", {{"error", error}});
      // If only audio failed, the desktop is already open and stays in use, giving a real desktop
      // with virtual audio.
      kind = desktop ? Kind::Real : Kind::Virtual;
    }
  }
  klog::info(kTarget, "platform backend chosen",
             {{"desktop", name(desktop_kind())}, {"audio", name(audio_kind())}, {"reason", choice.reason}});
  return kind;
}

// Replaces the previous handler. Passing an empty function brings back the plain error log line.
void on_display_lost(std::function<void()> handler) {
  std::lock_guard lock(lost_mutex());
  lost_handler() = std::move(handler);
}

// Does nothing on the virtual desktop. The pointer stays set, so desktop_kind() still answers Real
// afterwards.
void shutdown() {
  if (auto* desktop = g_desktop.load(std::memory_order_acquire)) desktop->close();
}

}  // namespace backend

}  // namespace kestavion_platform
