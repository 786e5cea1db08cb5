// Windows and the tray as state, and each shell window as a window on the virtual desktop.
#include <gtest/gtest.h>

#include <atomic>

#include "shell_test_support.hpp"

using namespace shell_test;
using namespace kestavion_shell;
namespace vd = kestavion_platform::virtual_desktop;
namespace w = kestavion_platform::win32;

namespace {

std::atomic<std::uint64_t> g_overlay{0};

void keep_on_top(w::HWINEVENTHOOK, w::DWORD event, w::HWND, w::LONG, w::LONG, w::DWORD, w::DWORD) {
  if (event == w::EVENT_SYSTEM_FOREGROUND && g_overlay) {
    w::SetWindowPos(w::handle_from_value<w::HWND>(g_overlay), w::HWND_TOPMOST, 0, 0, 0, 0,
                    w::SWP_NOACTIVATE | w::SWP_NOMOVE | w::SWP_NOSIZE);
  }
}

WindowConfig overlay_config() {
  WindowConfig o;
  o.label = "overlay";
  o.page = "overlay.html";
  o.title = "kestavion-overlay";
  o.size = {150, 32};
  o.transparent = true;
  o.decorations = false;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.visible = false;
  o.focus = false;
  return o;
}

// A setup step shaped like the program's: the overlay with its extended styles and the foreground
// hook that keeps it on top.
ShellConfig program_like(std::atomic<int>& destroyed) {
  ShellConfig c;
  c.setup = [](Shell& shell) -> std::expected<void, std::string> {
    auto overlay = shell.create_window(overlay_config());
    if (!overlay) return std::unexpected(overlay.error().display());
    auto hwnd = overlay->native_handle();
    if (!hwnd) return std::unexpected(hwnd.error().display());
    const auto ex = w::GetWindowLongPtrW(*hwnd, w::GWL_EXSTYLE);
    if (w::SetWindowLongPtrW(*hwnd, w::GWL_EXSTYLE, ex | w::WS_EX_NOACTIVATE | w::WS_EX_TOOLWINDOW) == 0) {
      return std::unexpected(std::string("previous style was 0"));
    }
    g_overlay = w::handle_value(*hwnd);
    w::SetWinEventHook(w::EVENT_SYSTEM_FOREGROUND, w::EVENT_SYSTEM_FOREGROUND, nullptr, keep_on_top, 0, 0,
                       w::WINEVENT_OUTOFCONTEXT | w::WINEVENT_SKIPOWNPROCESS);
    return {};
  };
  c.on_window_event = [&destroyed](Shell&, WindowHandle& window, WindowEvent& e) {
    if (e.kind() == WindowEvent::Kind::Destroyed) ++destroyed;
    if (e.kind() == WindowEvent::Kind::CloseRequested && window.label() == "main") {
      (void)window.hide();
      e.prevent_close();
    }
  };
  return c;
}

struct WindowsFixture : ::testing::Test {
  DesktopReset reset;
  std::atomic<int> destroyed{0};
  RunningShell shell{program_like(destroyed)};

  vd::WindowInfo desktop_window(const std::string& label) {
    auto hwnd = (*shell).window(label)->native_handle();
    EXPECT_TRUE(hwnd);
    auto info = vd::window(*hwnd);
    EXPECT_TRUE(info);
    return info.value_or(vd::WindowInfo{});
  }
  Json requests() { return ControlClient(shell.data_dir() / "control.sock").value(Json{{"op", "requests"}}); }
};

}  // namespace

// The context's main window exists hidden, centred at 920 x 640; the overlay carries its styles.
TEST_F(WindowsFixture, WindowsStartAsDefined) {
  auto main = desktop_window("main");
  EXPECT_FALSE(main.visible);
  EXPECT_EQ(main.title, u"Kestavion");
  EXPECT_EQ(main.rect.left, 500);
  EXPECT_EQ(main.rect.top, 220);
  EXPECT_EQ(main.rect.right - main.rect.left, 920);
  EXPECT_EQ(main.rect.bottom - main.rect.top, 640);

  auto overlay = desktop_window("overlay");
  EXPECT_FALSE(overlay.visible);
  EXPECT_TRUE(overlay.topmost);
  EXPECT_EQ(overlay.ex_style & (w::WS_EX_NOACTIVATE | w::WS_EX_TOOLWINDOW), w::WS_EX_NOACTIVATE | w::WS_EX_TOOLWINDOW);
  EXPECT_EQ(overlay.title, u"kestavion-overlay");
}

// The foreground hook installed by the setup step runs on the main loop when another program's
// window comes forward.
TEST_F(WindowsFixture, ForegroundHookRunsOnTheMainLoop) {
  const auto before = desktop_window("overlay").set_window_pos_calls;
  const auto pid = vd::open_process({.image_path = u"C:\\Windows\\notepad.exe"});
  vd::open_window({.pid = pid, .title = u"Editor"});
  EXPECT_TRUE(vd::wait_until([&] { return desktop_window("overlay").set_window_pos_calls > before; },
                             std::chrono::seconds(10)));
}

// The overlay's requests as the overlay task makes them, from another thread: each lands on the
// desktop, in order, and the click-through and position rules hold on a 150 % monitor.
TEST_F(WindowsFixture, RequestsFromAnotherThreadRunInOrder) {
  vd::clear_monitors();
  vd::add_monitor({.rect = {0, 0, 2560, 1440}, .dpi = 144});
  std::thread([&] {
    auto overlay = (*shell).window("overlay");
    ASSERT_TRUE(overlay);
    EXPECT_TRUE(overlay->set_position({778.5, 840}));
    EXPECT_TRUE(overlay->show());
    EXPECT_TRUE(overlay->set_always_on_top(true));
    EXPECT_TRUE(overlay->set_ignore_cursor_events(true));
    EXPECT_EQ(overlay->is_visible(), true);
  }).join();
  std::vector<std::string> order;
  for (const auto& e : requests()) {
    if (e["target"] == "overlay") order.push_back(e["request"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"create", "native_handle", "set_position", "show", "set_always_on_top",
                                             "set_ignore_cursor_events", "is_visible"}));
  auto info = desktop_window("overlay");
  EXPECT_TRUE(info.visible);
  EXPECT_EQ(info.rect.left, 1168);  // 778.5 * 1.5, rounded
  EXPECT_EQ(info.rect.top, 1260);
  EXPECT_TRUE(info.ex_style & w::WS_EX_TRANSPARENT);
  EXPECT_NE(vd::foreground(), w::handle_from_value<w::HWND>(g_overlay.load()));  // never activated

  auto overlay = (*shell).window("overlay");
  ASSERT_TRUE(overlay->set_ignore_cursor_events(false));
  EXPECT_FALSE(desktop_window("overlay").ex_style & w::WS_EX_TRANSPARENT);
  EXPECT_TRUE(desktop_window("overlay").ex_style & w::WS_EX_LAYERED);  // a transparent window stays layered
}

// The main window's path through a start and a second start: show, unminimise, focus.
TEST_F(WindowsFixture, ShowUnminimiseFocus) {
  auto main = (*shell).window("main");
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->minimize());
  EXPECT_TRUE(desktop_window("main").iconic);
  ASSERT_TRUE(main->unminimize());
  ASSERT_TRUE(main->set_focus());
  auto info = desktop_window("main");
  EXPECT_TRUE(info.visible);
  EXPECT_FALSE(info.iconic);
  EXPECT_EQ(vd::foreground(), info.hwnd);
  auto state = main->state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->focused);
  EXPECT_FALSE(state->minimized);
}

// Every request can be made to fail on purpose; the failure is reported and logged, and the next
// request works again.
TEST_F(WindowsFixture, RequestsFailOnPurpose) {
  auto overlay = (*shell).window("overlay");
  (*shell).fail_next("overlay", "show", "show kaputt");
  auto failed = overlay->show();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "show kaputt");
  EXPECT_FALSE(desktop_window("overlay").visible);
  EXPECT_TRUE(overlay->show());

  (*shell).fail_next("overlay", "native_handle", "kein Handle", -1);
  EXPECT_FALSE(overlay->native_handle());
  EXPECT_FALSE(overlay->native_handle());
  (*shell).clear_failures();
  EXPECT_TRUE(overlay->native_handle());

  (*shell).fail_next("extra", "create", "create kaputt");
  WindowConfig extra = overlay_config();
  extra.label = "extra";
  auto created = (*shell).create_window(extra);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().display(), "create kaputt");
  EXPECT_FALSE((*shell).window("extra"));

  // The desktop refusing a call is a failure too.
  vd::fail("SetWindowPos", w::ERROR_ACCESS_DENIED);
  auto pos = overlay->set_position({10, 10});
  ASSERT_FALSE(pos);
  EXPECT_EQ(pos.error().display(), "SetWindowPos failed (error 5)");

  int failures = 0;
  for (const auto& e : requests()) failures += e["ok"] == false;
  EXPECT_EQ(failures, 5);
}

// A window's label and page are checked; a close request nobody refuses destroys the window.
TEST_F(WindowsFixture, CreateAndCloseRules) {
  WindowConfig bad = overlay_config();
  bad.label = "main";
  EXPECT_EQ((*shell).create_window(bad).error().display(), "a window labelled 'main' already exists");
  bad.label = "x y";
  EXPECT_EQ((*shell).create_window(bad).error().display(), "invalid window label 'x y'");
  bad.label = "third";
  bad.page = "missing.html";
  EXPECT_EQ((*shell).create_window(bad).error().display(), "page 'missing.html' is not among the embedded assets");

  auto overlay = (*shell).window("overlay");
  const auto hwnd = *overlay->native_handle();
  WsClient ws(shell.port());
  ASSERT_EQ(ws.hello(shell.secret("overlay")), "overlay");
  ASSERT_TRUE(overlay->close());
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE((*shell).window("overlay"));
  EXPECT_FALSE(vd::window(hwnd));
  EXPECT_EQ(ws.close_code(), 1001);  // its pages are let go
  EXPECT_FALSE(overlay->show());

  // main refuses through the hook: hidden, kept.
  ASSERT_TRUE((*shell).window("main")->close());
  EXPECT_TRUE((*shell).window("main"));
}

// The tray as state: its handlers get clicks and menu choices; "quit" ends the loop with 0.
TEST_F(WindowsFixture, TrayEventsReachTheHandlers) {
  std::vector<std::string> seen;
  TrayConfig tray;
  tray.id = "main";
  tray.icon = default_icon();
  tray.tooltip = "Kestavion - Push-to-talk: Ctrl + Win";
  tray.menu = {{"show", "Einstellungen öffnen"}, {"quit", "Beenden"}};
  tray.on_menu = [&seen](Shell& s, const std::string& id) {
    seen.push_back("menu:" + id);
    if (id == "quit") s.exit(0);
  };
  tray.on_icon = [&seen](Shell&, const TrayIconEvent& e) {
    seen.push_back(e.button == MouseButton::Left ? "left" : "other");
  };
  TrayConfig twice = tray;
  twice.menu.push_back({"show", "noch einmal"});
  EXPECT_EQ((*shell).create_tray(twice).error().display(), "tray menu item id 'show' is empty or repeated");
  (*shell).fail_next("tray", "create", "kein Tray");
  EXPECT_EQ((*shell).create_tray(tray).error().display(), "kein Tray");
  ASSERT_TRUE((*shell).create_tray(tray));

  ControlClient control(shell.data_dir() / "control.sock");
  const auto state = control.value(Json{{"op", "state"}})["tray"];
  EXPECT_EQ(state["tooltip"], "Kestavion - Push-to-talk: Ctrl + Win");
  EXPECT_EQ(state["has_icon"], true);
  EXPECT_EQ(state["menu"], (Json{{{"id", "show"}, {"text", "Einstellungen öffnen"}, {"enabled", true}},
                                 {{"id", "quit"}, {"text", "Beenden"}, {"enabled", true}}}));
  control.value(Json{{"op", "tray_click"}, {"button", "left"}, {"state", "up"}});
  EXPECT_EQ(control.value(Json{{"op", "state"}})["tray"]["menu_open"], true);  // a left click opens the menu too
  control.value(Json{{"op", "tray_menu"}, {"id", "show"}});
  EXPECT_FALSE(control.request(Json{{"op", "tray_menu"}, {"id", "nope"}}).value("ok", true));
  control.request(Json{{"op", "tray_menu"}, {"id", "quit"}});
  EXPECT_EQ(shell.wait_exit(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"left", "menu:show", "menu:quit"}));
}

// A failing setup step ends run() with 1.
TEST(ShellSetup, FailureEndsRunWithOne) {
  DesktopReset reset;
  ShellConfig c;
  c.setup = [](Shell&) -> std::expected<void, std::string> { return std::unexpected(std::string("kein Overlay")); };
  RunningShell shell(std::move(c));
  EXPECT_EQ(shell.wait_exit(), 1);
}
