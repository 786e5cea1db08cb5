// The test-control channel of a real shell host: state, page addresses, triggers, events, and the
// virtual desktop and microphones behind it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "host_process.hpp"
#include "shell_test_support.hpp"

using namespace shell_test;

namespace {

// Drives a host process through its test-control socket, one JSON line per request, and compares
// the answers with what a page sees over the WebSocket bridge. Each fixture test starts its own
// host, so window state, request log and desktop begin fresh. SetUp waits for the served address
// before a client connects. Members are built in this order, since the socket path and the host's
// options are taken from dir, and destroyed in reverse, so the folder outlives the host. The path
// test builds the shell inside the test process instead.
struct ControlFixture : ::testing::Test {
  kestavion_testing::TempDir dir{"kv-ctl"};
  std::filesystem::path control = dir.path() / "ctl.sock";
  HostProcess host{{.data_dir = dir.path() / "data", .control = control}, dir.path() / "host.out"};
  std::uint16_t port = 0;

  void SetUp() override {
    auto url = host.wait_url();
    ASSERT_TRUE(url);
    port = static_cast<std::uint16_t>(std::stoi(url->substr(url->rfind(':') + 1)));
  }
};

}  // namespace

TEST_F(ControlFixture, StatePageAddressesAndCommands) {
  struct stat st {};
  ASSERT_EQ(::stat(control.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: only the owner may read from or
  // write to the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ControlClient ctl(control);
  const auto state = ctl.value(Json{{"op", "state"}});
  EXPECT_EQ(state["port"], port);
  // The size is asserted first because the checks below index entries 0 and 1 directly.
  ASSERT_EQ(state["windows"].size(), 2u);
  EXPECT_EQ(state["windows"][0]["label"], "main");
  EXPECT_EQ(state["windows"][0]["visible"], true);
  EXPECT_EQ(state["windows"][0]["focused"], true);
  EXPECT_EQ(state["windows"][1]["label"], "overlay");
  EXPECT_EQ(state["windows"][1]["visible"], false);
  EXPECT_EQ(state["windows"][1]["always_on_top"], true);
  EXPECT_EQ(state["tray"]["tooltip"], "Kestavion - Push-to-talk: Ctrl + Win");

  const auto url = ctl.value(Json{{"op", "page_url"}, {"label", "main"}})["url"].get<std::string>();
  // With position 0, rfind only matches at the start, so this is a prefix check. The secret sits
  // in the fragment, which a browser does not send to the server with its request.
  EXPECT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(port) + "/index.html#kv-secret=", 0), 0u) << url;
  WsClient ws(port);
  ASSERT_EQ(ws.hello(secret_of(url)), "main");
  EXPECT_EQ(ws.invoke(1, "app_info")["value"],
            (Json{{"version", "0.7.2"}, {"hotkey", "Ctrl + Win"}, {"hotkey_registered", true},
                  {"hotkey_warning", nullptr}, {"stt_model", "Voxtral Mini (Mistral Cloud)"}}));
  EXPECT_EQ(ws.invoke(2, "echo_async", {{"n", 1}})["value"], (Json{{"n", 1}}));
  EXPECT_EQ(ws.invoke(3, "need_string", {{"value", nullptr}})["error"],
            "invalid args `value` for command `need_string`: invalid type: null, expected a string");
  // The one page counted is ws, which completed its hello above.
  EXPECT_EQ(ctl.value(Json{{"op", "state"}})["windows"][0]["pages_connected"], 1);

  // Events emitted through the channel reach the page.
  ws.shell(4, "event", "listen", {{"event", "pipeline-state"}});
  // The listen call has already waited for its reply, so the page is subscribed before the first
  // event goes out.
  ctl.value(Json{{"op", "emit"}, {"event", "pipeline-state"}, {"payload", {{"state", "recording"}}}});
  ctl.value(Json{{"op", "emit"}, {"event", "pipeline-state"}, {"label", "overlay"}, {"payload", 1}});  // not main
  ctl.value(Json{{"op", "emit"}, {"event", "pipeline-state"}, {"label", "main"}, {"payload", 2}});
  EXPECT_EQ((*ws.next_event())["payload"], (Json{{"state", "recording"}}));
  // Events are read in the order they arrive. Getting 2 right after the recording state shows that
  // payload 1, addressed to the overlay, did not reach this page.
  EXPECT_EQ((*ws.next_event())["payload"], 2);

  // Failures on purpose, then the request log.
  ctl.value(Json{{"op", "fail"}, {"target", "main"}, {"request", "hide"}, {"error", "nein"}});
  EXPECT_EQ(ws.shell(5, "window", "hide")["error"], "nein");
  const auto log = ctl.value(Json{{"op", "requests"}});
  // A refused request is logged as well, together with its error, and nothing else was asked of a
  // window since, so it is the last entry.
  EXPECT_EQ(log.back()["request"], "hide");
  EXPECT_EQ(log.back()["error"], "nein");

  // Errors of the channel itself.
  EXPECT_EQ(ctl.request(Json{{"op", "nope"}})["error"], "unknown op 'nope'");
  // request() is used for expected errors, because value() reports a test failure when ok is
  // false.
  EXPECT_EQ(ctl.request(Json{{"op", "page_url"}})["error"], "command page_url missing required key label");
  EXPECT_EQ(ctl.request(Json{{"op", "page_url"}, {"label", "x"}})["error"], "no window labelled 'x'");
}

TEST_F(ControlFixture, TriggersReachTheProgramsRules) {
  ControlClient ctl(control);
  ctl.value(Json{{"op", "close_request"}, {"label", "main"}});
  EXPECT_EQ(ctl.value(Json{{"op", "state"}})["windows"][0]["visible"], false);  // hidden, not closed
  ctl.value(Json{{"op", "tray_click"}, {"button", "left"}, {"state", "up"}});
  EXPECT_EQ(ctl.value(Json{{"op", "state"}})["windows"][0]["visible"], true);
  // Hidden a second time, so that the visible window below is the work of second_start and not of
  // the tray click.
  ctl.value(Json{{"op", "close_request"}, {"label", "main"}});
  ctl.value(Json{{"op", "second_start"}, {"args", {"kestavion"}}, {"cwd", "/tmp"}});
  EXPECT_EQ(ctl.value(Json{{"op", "state"}})["windows"][0]["visible"], true);
  ctl.value(Json{{"op", "tray_menu"}, {"id", "quit"}});
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST_F(ControlFixture, DrivesTheDesktopAndTheMicrophones) {
  ControlClient ctl(control);
  const auto opened = ctl.value(Json{{"op", "desktop_open_window"}, {"title", "Unbenannt - Editor"},
                                     {"image_path", "C:\\Windows\\notepad.exe"}});
  const auto hwnd = opened["hwnd"];
  // Without hwnd this op only reads the foreground window; with hwnd, as further down, it changes
  // it. The window just opened is already in front.
  EXPECT_EQ(ctl.value(Json{{"op", "desktop_foreground"}})["hwnd"], hwnd);
  ctl.value(Json{{"op", "desktop_type"}, {"text", "Grüße"}});
  ctl.value(Json{{"op", "desktop_clipboard"}, {"set", " aus dem Test"}});
  ctl.value(Json{{"op", "desktop_chord"}, {"action", "press"}, {"vks", {0x11, 'V'}}});
  ctl.value(Json{{"op", "desktop_chord"}, {"action", "release"}, {"vks", {0x11, 'V'}}});
  // "Grüße" was typed and " aus dem Test", with its leading blank, came from the clipboard through
  // the chord, so both ways in and their order are checked.
  EXPECT_EQ(ctl.value(Json{{"op", "desktop_received"}, {"hwnd", hwnd}})["text"], "Grüße aus dem Test");

  // A foreground change through the channel; the shell's own windows are on the same desktop.
  const auto main_hwnd = ctl.value(Json{{"op", "state"}})["windows"][0]["hwnd"];
  ctl.value(Json{{"op", "desktop_foreground"}, {"hwnd", main_hwnd}});
  EXPECT_EQ(ctl.value(Json{{"op", "state"}})["windows"][0]["focused"], true);
  bool listed = false;
  for (const auto& w : ctl.value(Json{{"op", "desktop_windows"}})) listed |= w["title"] == "kestavion-overlay";
  EXPECT_TRUE(listed);

  const auto mic = ctl.value(Json{{"op", "mic_add"}, {"name", "Mikrofon (USB)"}, {"default", true}, {"pacing", "fast"},
                                  {"source", {{"tone", {{"frequency_hz", 440}, {"seconds", 0.5}}}}}})["id"];
  // Nothing has opened the microphone yet, so both counters are zero.
  EXPECT_EQ(ctl.value(Json{{"op", "mic_status"}, {"id", mic}}), (Json{{"frames", 0}, {"running_streams", 0}}));
  ctl.value(Json{{"op", "mic_fail"}, {"id", mic}, {"play", "Gerät belegt"}});
  ctl.value(Json{{"op", "mic_remove"}, {"id", mic}});
  EXPECT_FALSE(ctl.request(Json{{"op", "mic_add"}, {"name", "x"}, {"source", {{"wav", "/nonexistent.wav"}}}})["ok"]);
}

// A path that names something other than a socket is never deleted: the channel refuses to start
// and says why. A socket left by an earlier run is replaced.
TEST(TestControlPath, ANonSocketIsRefusedAndKept) {
  // This shell lives in the test process, whose virtual desktop may still hold windows from an
  // earlier test.
  kestavion_platform::virtual_desktop::reset();
  kestavion_testing::TempDir dir("kv-ctl-path");
  const auto taken = dir.path() / "notes.txt";
  { std::ofstream(taken) << "wichtig"; }
  // Only builds the shell and never runs its loop: the socket path is judged during the build.
  // Port 0 lets the system choose a free port.
  const auto build = [&](const std::filesystem::path& control) {
    kestavion_shell::ShellConfig config;
    config.port = 0;
    config.data_dir = dir.path() / "data";
    config.single_instance = false;
    config.test_control = control;
    return kestavion_shell::Shell::build(std::move(config), test_context());
  };
  auto refused = build(taken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "test control: " + taken.string() + " exists and is not a socket; refusing to replace it");
  EXPECT_EQ(kestavion_testing::read_file(taken), "wichtig");

  const auto stale = dir.path() / "stale.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // a socket file nobody listens on any more
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and at most size minus one bytes are copied, so the path stays terminated.
  std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
  // bind creates the socket file, and closing the descriptor leaves it on disk, just as a killed
  // run would.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto second = build(stale);
  EXPECT_TRUE(second) << second.error().display();
}
