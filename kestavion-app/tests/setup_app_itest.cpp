// The setup step on a real window shell (in this process, with its test-control channel): the
// overlay window and its native styles, the foreground hook, the tray and its handlers, the close
// rule, a second start, the failures that stop the setup and those it logs and passes; and the
// overlay tasks carrying pipeline states and levels to a page through the shell adapter.
#include "app_fixture.hpp"
#include "kestavion_app/setup_app.hpp"
#include "kestavion_platform/virtual_desktop.hpp"
#include "shell_test_support.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace app_test;
using namespace shell_test;
namespace vd = kestavion_platform::virtual_desktop;
namespace win32 = kestavion_platform::win32;
using kestavion_core::PipelineStateEvent;

namespace {

class SetupFixture : public AppFixture {
 protected:
  SetupFixture() : shell_(std::make_unique<RunningShell>(config())) {}

  ~SetupFixture() override {
    // The tasks end (the overlay tasks with their broadcasts) before the shell they talk to goes
    // away.
    pulls_.clear();
    states_.reset();
    levels_.reset();
    if (setup_ran_) {
      EXPECT_TRUE(wait_log("pipeline state broadcast channel closed"));
    }
    shell_.reset();
  }

  static kestavion_shell::ShellConfig config() {
    kestavion_shell::ShellConfig c;
    c.on_window_event = on_window_event;
    c.on_second_instance = on_second_instance;
    return c;
  }

  // Runs the setup step on the shell's main loop, as the shell would at start.
  std::expected<void, std::string> run_setup(std::string tooltip = "Kestavion - Push-to-talk: Ctrl + Win") {
    auto result = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto done = result->get_future();
    auto inputs = std::make_shared<SetupInputs>(SetupInputs{std::move(tooltip), levels_->subscribe(), states_->subscribe()});
    (*shell_)->post([this, inputs, result](kestavion_shell::Shell& shell) {
      auto pulls = setup_app(shell, std::move(*inputs), state);
      if (!pulls) return result->set_value(std::unexpected(pulls.error()));
      pulls_ = std::move(*pulls);
      result->set_value({});
    });
    auto r = done.get();
    setup_ran_ = r.has_value();
    return r;
  }

  ControlClient control() { return ControlClient(shell_->data_dir() / "control.sock"); }

  Json window(ControlClient& ctl, const std::string& label) {
    const auto state = ctl.value(Json{{"op", "state"}});
    for (const auto& w : state["windows"]) {
      if (w["label"] == label) return w;
    }
    return Json();
  }

  // "<target> <request>" of the window and tray requests logged since the last look, in order
  // (the triggers themselves left out).
  std::vector<std::string> requests(ControlClient& ctl) {
    std::vector<std::string> out;
    for (const auto& e : ctl.value(Json{{"op", "requests"}, {"clear", true}})) {
      const auto target = e["target"].get<std::string>();
      const auto request = e["request"].get<std::string>();
      if (target == "instance" || request.ends_with("_event") || request == "close_request") continue;
      out.push_back(target + " " + request);
    }
    return out;
  }

  bool wait_log(std::string_view message) {
    for (int i = 0; i < 400; ++i) {
      if (logs.contains(klog::Level::Info, message) || logs.contains(klog::Level::Warn, message)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  std::optional<kestavion_core::PipelineStateBroadcast> states_{kestavion_core::kPipelineStateCapacity};
  std::optional<kestavion_core::AudioLevelBroadcast> levels_{kestavion_core::kAudioLevelCapacity};
  DesktopReset desktop_;
  std::unique_ptr<RunningShell> shell_;
  bool setup_ran_ = false;
  std::vector<SyncTask> pulls_;
};

const win32::LONG_PTR kNoActivateToolWindow = win32::WS_EX_NOACTIVATE | win32::WS_EX_TOOLWINDOW;

TEST_F(SetupFixture, OverlayTrayAndMainWindow) {
  auto ctl = control();
  requests(ctl);  // the main window's creation
  ASSERT_TRUE(run_setup());

  const auto overlay = window(ctl, "overlay");
  EXPECT_EQ(overlay["title"], "kestavion-overlay");
  EXPECT_EQ(overlay["page"], "overlay.html");
  EXPECT_EQ(overlay["width"], 150);
  EXPECT_EQ(overlay["height"], 32);
  EXPECT_EQ(overlay["visible"], false);
  EXPECT_EQ(overlay["always_on_top"], true);
  EXPECT_EQ(overlay["ignore_cursor"], true);
  EXPECT_EQ(overlay["position"], (Json{{"x", 885.0}, {"y", 960.0}}));  // bottom centre of 1920 x 1080
  EXPECT_EQ(window(ctl, "main")["visible"], true);
  EXPECT_EQ(window(ctl, "main")["focused"], true);

  const auto hwnd = win32::handle_from_value<win32::HWND>(overlay["hwnd"].get<std::uint64_t>());
  EXPECT_EQ(win32::GetWindowLongPtrW(hwnd, win32::GWL_EXSTYLE) & kNoActivateToolWindow, kNoActivateToolWindow);

  EXPECT_EQ(requests(ctl), (std::vector<std::string>{"overlay create", "overlay set_position", "overlay native_handle",
                                                     "overlay show", "overlay set_always_on_top",
                                                     "overlay set_ignore_cursor_events", "overlay hide", "tray create",
                                                     "main show", "main set_focus"}));
  const auto tray = ctl.value(Json{{"op", "state"}})["tray"];
  EXPECT_EQ(tray["id"], "main");
  EXPECT_EQ(tray["has_icon"], true);
  EXPECT_EQ(tray["tooltip"], "Kestavion - Push-to-talk: Ctrl + Win");
  EXPECT_EQ(tray["menu"], (Json{{{"id", "show"}, {"text", "Einstellungen öffnen"}, {"enabled", true}},
                                {{"id", "quit"}, {"text", "Beenden"}, {"enabled", true}}}));
  EXPECT_EQ(tray["menu_on_left_click"], true);

  // What a Linux user reads at INFO says what happened on the desktop; the Win32 details are DEBUG.
  for (const char* line : {"Overlay-Fenster erstellt", "Overlay-Fenster nimmt keinen Fokus und steht nicht in Taskleiste und Fensterwechsler",
                           "Overlay-Fenster bleibt über den Fenstern anderer Programme", "Overlay-Fenster paint-primed"}) {
    EXPECT_TRUE(logs.contains(klog::Level::Info, line, "kestavion_app")) << line;
  }
  for (const char* line : {"WS_EX_NOACTIVATE + WS_EX_TOOLWINDOW auf Overlay gesetzt",
                           "Foreground-Topmost-Hook registriert (Overlay-Z-Order-Schutz)"}) {
    EXPECT_TRUE(logs.contains(klog::Level::Debug, line, "kestavion_app")) << line;
  }
  for (const auto& r : logs.records()) {
    if (r.message == "Overlay-Fenster erstellt") {
      EXPECT_EQ(r.field("w"), "150");
      EXPECT_EQ(r.field("x"), "885");
    }
  }

  // Another program's window coming forward puts the overlay back on top; our own windows do not.
  const auto before = vd::call_count("SetWindowPos");
  const auto pid = vd::open_process({.image_path = u"C:\\Windows\\notepad.exe"});
  vd::open_window({.pid = pid, .title = u"Editor"});
  ASSERT_TRUE(vd::wait_until([&] { return vd::call_count("SetWindowPos") > before; }));
}

TEST_F(SetupFixture, TrayCloseRuleAndSecondStart) {
  ASSERT_TRUE(run_setup());
  auto ctl = control();
  requests(ctl);  // the setup's own
  ctl.value(Json{{"op", "close_request"}, {"label", "main"}});
  ctl.value(Json{{"op", "close_request"}, {"label", "overlay"}});
  EXPECT_EQ(window(ctl, "main")["visible"], false);
  EXPECT_EQ(requests(ctl), (std::vector<std::string>{"main hide", "overlay hide"}));
  EXPECT_FALSE(window(ctl, "overlay").is_null());  // hidden, still there

  // Right clicks, double clicks and a left press do nothing; the release of a left click shows.
  ctl.value(Json{{"op", "tray_click"}, {"button", "right"}, {"state", "up"}});
  ctl.value(Json{{"op", "tray_click"}, {"kind", "double_click"}, {"button", "left"}});
  ctl.value(Json{{"op", "tray_click"}, {"button", "left"}, {"state", "down"}});
  EXPECT_EQ(window(ctl, "main")["visible"], false);
  ctl.value(Json{{"op", "tray_click"}, {"button", "left"}, {"state", "up"}});
  EXPECT_EQ(window(ctl, "main")["visible"], true);
  EXPECT_EQ(requests(ctl), (std::vector<std::string>{"main show", "main set_focus"}));

  ctl.value(Json{{"op", "close_request"}, {"label", "main"}});
  ctl.value(Json{{"op", "tray_menu"}, {"id", "show"}});
  EXPECT_EQ(window(ctl, "main")["focused"], true);

  requests(ctl);
  ctl.value(Json{{"op", "second_start"}, {"args", {"kestavion", "--egal"}}, {"cwd", "/tmp"}});
  EXPECT_EQ(requests(ctl), (std::vector<std::string>{"main show", "main unminimize", "main set_focus"}));

  ctl.value(Json{{"op", "tray_menu"}, {"id", "quit"}});
  EXPECT_EQ(shell_->wait_exit(), 0);
  EXPECT_TRUE(logs.contains(klog::Level::Info, "Beenden via Tray-Menu", "kestavion_app"));
}

// Failures the setup step logs and goes on from: each row forces one, the setup still succeeds
// and the warning names it.
TEST_F(SetupFixture, FailuresItPassesOver) {
  (*shell_)->fail_next("overlay", "set_position", "nicht bewegt");
  (*shell_)->fail_next("overlay", "show", "nicht gezeigt");
  (*shell_)->fail_next("overlay", "hide", "nicht versteckt");
  vd::fail("SetWindowLongPtrW", win32::ERROR_ACCESS_DENIED);
  vd::fail("SetWinEventHook", win32::ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(run_setup());
  for (const char* line : {"Overlay initiales set_position fehlgeschlagen", "Overlay show (prime) fehlgeschlagen",
                           "SetWindowLongPtrW(GWL_EXSTYLE) lieferte 0 - Style evtl. nicht gesetzt",
                           "SetWinEventHook(EVENT_SYSTEM_FOREGROUND) lieferte invalid handle"}) {
    EXPECT_TRUE(logs.contains(klog::Level::Warn, line, "kestavion_app")) << line;
  }
  auto ctl = control();
  EXPECT_FALSE(ctl.value(Json{{"op", "state"}})["tray"].is_null());
}

TEST_F(SetupFixture, WithoutANativeWindowNoStylesAndNoHook) {
  (*shell_)->fail_next("overlay", "native_handle", "kein Fenster");
  const auto hooks_before = vd::call_count("SetWinEventHook");
  ASSERT_TRUE(run_setup());
  EXPECT_TRUE(logs.contains(klog::Level::Warn, "Overlay HWND nicht verfuegbar - NOACTIVATE uebersprungen"));
  EXPECT_EQ(vd::call_count("SetWinEventHook"), hooks_before);
  auto ctl = control();
  EXPECT_EQ(window(ctl, "main")["visible"], true);
}

// Failures that end the setup: the overlay window, the tray.
TEST_F(SetupFixture, FailuresThatStopIt) {
  (*shell_)->fail_next("overlay", "create", "kein Overlay");
  EXPECT_EQ(run_setup(), std::unexpected(std::string("kein Overlay")));
  EXPECT_TRUE(logs.contains(klog::Level::Warn, "Overlay-Fenster-Erstellung fehlgeschlagen"));
  auto ctl = control();
  EXPECT_TRUE(ctl.value(Json{{"op", "state"}})["tray"].is_null());
}

TEST_F(SetupFixture, TrayThatCannotBeBuiltStopsIt) {
  (*shell_)->fail_next("tray", "create", "kein Tray");
  EXPECT_EQ(run_setup(), std::unexpected(std::string("kein Tray")));
  setup_ran_ = true;  // the tasks were started before the tray
  auto ctl = control();
  EXPECT_EQ(window(ctl, "main")["visible"], false);
}

// The overlay tasks through the shell adapter: a dictation's states show and (1.5 s after idle)
// hide the overlay, and states and levels reach a page that listens.
TEST_F(SetupFixture, PipelineStatesAndLevelsReachThePage) {
  ASSERT_TRUE(run_setup());
  auto ctl = control();
  requests(ctl);  // the setup's own
  WsClient page(shell_->port());
  ASSERT_EQ(page.hello(shell_->secret("main")), "main");
  page.shell(1, "event", "listen", {{"event", "pipeline-state"}});
  page.shell(2, "event", "listen", {{"event", "audio-level"}});

  states_->send(PipelineStateEvent{.state = "recording"});
  levels_->send(0.25f);
  levels_->send(std::numeric_limits<float>::quiet_NaN());
  states_->send(PipelineStateEvent{.state = "idle"});

  std::vector<Json> got;
  while (got.size() < 4) {
    auto e = page.next_event();
    ASSERT_TRUE(e);
    got.push_back(*e);
  }
  std::vector<std::string> states;
  std::vector<Json> levels;
  for (const auto& e : got) {
    if (e["event"] == "pipeline-state") states.push_back(e["payload"]["state"]);
    if (e["event"] == "audio-level") levels.push_back(e["payload"]);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"recording", "idle"}));
  EXPECT_EQ(levels, (std::vector<Json>{Json{{"level", 0.25}}, Json{{"level", nullptr}}}));

  const auto made = requests(ctl);
  EXPECT_NE(std::find(made.begin(), made.end(), "overlay show"), made.end());
  ASSERT_TRUE(vd::wait_until([&] { return window(ctl, "overlay")["visible"] == false; }, std::chrono::seconds(10)));
}

}  // namespace
