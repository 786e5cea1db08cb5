// The shell with test commands, for browser tests: serves the program's pages when they are built
// into it (else a tiny page set), creates the windows "main" and "overlay" and a tray as the
// program does, prints "SHELL_URL=http://127.0.0.1:<port>" once it serves and its windows are set
// up, and exits with 0 on SIGINT or SIGTERM.
//
// Started with test control (KESTAVION_TEST_CONTROL), it also serves the kit's gallery
// "/gallery.html" with its files under "/gallery/", when that is built into it.
//
// Test commands: app_info (a fixed AppInfo), echo (answers its arguments), echo_async (the same,
// from another thread), fail (rejects with args.message), need_string (reads a required string
// "value" with the bridge's error texts), emit (sends args.event with args.payload to every page),
// and the start-up reads of the main window's frame as a fresh program answers them (no account
// key, first run done, no personas, no microphones), so its page comes up quietly at the login.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "host_pages.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_platform/env.hpp"
#include "kestavion_shell/bridge_args.hpp"
#include "kestavion_shell/shell.hpp"

#include "kestavion_shell/assets.hpp"

#if KV_HAVE_GALLERY_ASSETS
const kestavion_shell::EmbeddedAssetSet& kestavion_gallery_assets();
#endif

using namespace kestavion_shell;

namespace {

const EmbeddedAssetSet& pages() {
#if KV_HAVE_FRONTEND_ASSETS
  return kestavion_embedded_assets();
#else
  return host_pages();
#endif
}

// The pages, and in test mode the gallery's files beside them (it has no inline scripts).
const EmbeddedAssetSet& assets(bool test_mode) {
#if KV_HAVE_GALLERY_ASSETS
  if (test_mode) {
    static const std::vector<EmbeddedAsset> files = [] {
      std::vector<EmbeddedAsset> all(pages().files.begin(), pages().files.end());
      all.insert(all.end(), kestavion_gallery_assets().files.begin(), kestavion_gallery_assets().files.end());
      return all;
    }();
    static const EmbeddedAssetSet with_gallery{files, pages().global_script_hashes, pages().page_hashes};
    return with_gallery;
  }
#endif
  (void)test_mode;
  return pages();
}

bool handle(Shell& shell, const Invocation& call) {
  const auto& c = call.command;
  if (c == "app_info") {
    call.reply.resolve(Json{{"version", shell.context().version},
                            {"hotkey", "Ctrl + Win"},
                            {"hotkey_registered", true},
                            {"hotkey_warning", nullptr},
                            {"stt_model", "Voxtral Mini (Mistral Cloud)"}});
  } else if (c == "get_kestavion_api_key") {
    call.reply.resolve(nullptr);
  } else if (c == "get_onboarding_complete") {
    call.reply.resolve(true);
  } else if (c == "list_personas" || c == "list_microphones") {
    call.reply.resolve(Json::array());
  } else if (c == "get_active_persona") {
    call.reply.resolve("standard");
  } else if (c == "echo") {
    call.reply.resolve(call.args);
  } else if (c == "echo_async") {
    std::thread([call] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      call.reply.resolve(call.args);
    }).detach();
  } else if (c == "fail") {
    auto message = optional_string(call.args, "message", c);
    call.reply.reject(message && *message ? **message : "fehlgeschlagen");
  } else if (c == "need_string") {
    auto value = require_string(call.args, "value", c);
    value ? call.reply.resolve(*value) : call.reply.reject(value.error());
  } else if (c == "emit") {
    auto event = require_string(call.args, "event", c);
    if (!event) return call.reply.reject(event.error()), true;
    auto r = shell.emit(*event, call.args.contains("payload") ? call.args["payload"] : Json(nullptr));
    r ? call.reply.resolve(nullptr) : call.reply.reject(r.error().display());
  } else {
    return false;
  }
  return true;
}

std::expected<void, std::string> setup(Shell& shell) {
  WindowConfig overlay;
  overlay.label = "overlay";
  overlay.page = "overlay.html";
  overlay.title = "kestavion-overlay";
  overlay.size = {150, 32};
  overlay.transparent = true;
  overlay.decorations = false;
  overlay.shadow = false;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.visible = false;
  overlay.focus = false;
  overlay.resizable = false;
  if (auto r = shell.create_window(overlay); !r) return std::unexpected(r.error().display());

  TrayConfig tray;
  tray.id = "main";
  tray.icon = shell.context().default_window_icon;
  tray.tooltip = "Kestavion - Push-to-talk: Ctrl + Win";
  tray.menu = {{"show", "Einstellungen öffnen"}, {"quit", "Beenden"}};
  auto show_main = [](Shell& s) {
    if (auto main = s.window("main")) {
      (void)main->show();
      (void)main->set_focus();
    }
  };
  tray.on_menu = [show_main](Shell& s, const std::string& id) {
    if (id == "quit") s.exit(0);
    if (id == "show") show_main(s);
  };
  tray.on_icon = [show_main](Shell& s, const TrayIconEvent& e) {
    if (e.kind == TrayIconEvent::Kind::Click && e.button == MouseButton::Left && e.state == ButtonState::Up) show_main(s);
  };
  if (auto r = shell.create_tray(std::move(tray)); !r) return std::unexpected(r.error().display());
  show_main(shell);
  // Tests start once the windows are set up.
  std::printf("SHELL_URL=%s\n", shell.origin().c_str());
  std::fflush(stdout);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by a thread of their own and end the loop.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  kestavion_base::log::init();

  const auto api_base = kestavion_platform::env::override_value("KESTAVION_API_URL").value_or(std::string(builtin_api_base()));
  const bool test_mode = kestavion_platform::env::override_value("KESTAVION_TEST_CONTROL").has_value();
  auto context = run_app_context_builder(assets(test_mode), api_base);
  if (!context) {
    std::fprintf(stderr, "Error: %s\n", context.error().c_str());
    return 1;
  }
  Shell* shell_ptr = nullptr;
  ShellConfig config;
  config.args.assign(argv, argv + argc);
  config.invoke_handler = [&shell_ptr](const Invocation& call) { return handle(*shell_ptr, call); };
  config.setup = setup;
  config.on_window_event = [](Shell&, WindowHandle& window, WindowEvent& event) {
    if (event.kind() == WindowEvent::Kind::CloseRequested) {
      (void)window.hide();
      event.prevent_close();
    }
  };
  config.on_second_instance = [](Shell& s, const std::vector<std::string>&, const std::string&) {
    if (auto main = s.window("main")) {
      (void)main->show();
      (void)main->unminimize();
      (void)main->set_focus();
    }
  };
  auto shell = Shell::build(std::move(config), std::move(*context));
  if (!shell) {
    if (shell.error().kind == BuildError::Kind::HandedOver) return 0;
    std::fprintf(stderr, "Error: %s\n", shell.error().display().c_str());
    return 1;
  }
  shell_ptr = shell->get();
  std::thread([&shell] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
    (*shell)->exit(0);
  }).detach();
  return (*shell)->run();
}
