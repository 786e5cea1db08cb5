// The bridge over real sockets: who may connect, the calls and their answers, events, and the
// shell commands a page may use.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "kestavion_base/log.hpp"
#include "kestavion_platform/hotkey_pause.hpp"
#include "kestavion_testing/eventually.hpp"
#include "kestavion_shell/bridge_args.hpp"
#include "shell_test_support.hpp"

using namespace shell_test;
using kestavion_shell::Invocation;
using kestavion_shell::Shell;
using kestavion_shell::ShellConfig;

namespace {

struct Counters {
  std::atomic<int> invocations{0};
  std::atomic<int> close_requests{0};
  std::mutex m;
  std::vector<kestavion_shell::Reply> held;  // calls that stay unanswered
};

ShellConfig config(Counters& counters, kestavion_shell::ShellLimits limits = {}) {
  ShellConfig c;
  c.limits = limits;
  c.invoke_handler = [&counters](const Invocation& call) {
    ++counters.invocations;
    if (call.command == "echo") return call.reply.resolve(call.args), true;
    if (call.command == "echo_async") {
      std::thread([call] { call.reply.resolve(Json{{"from", "thread"}, {"args", call.args}}); }).detach();
      return true;
    }
    if (call.command == "set_history_max_entries") {
      auto n = kestavion_shell::require_u32(call.args, "maxEntries", call.command);
      n ? call.reply.resolve(*n) : call.reply.reject(n.error());
      return true;
    }
    if (call.command == "hold") {
      std::lock_guard lock(counters.m);
      counters.held.push_back(call.reply);
      return true;
    }
    if (call.command == "drop") return true;  // drops its reply
    return false;
  };
  c.setup = [](Shell& shell) -> std::expected<void, std::string> {
    kestavion_shell::WindowConfig overlay;
    overlay.label = "overlay";
    overlay.page = "overlay.html";
    overlay.visible = false;
    if (auto r = shell.create_window(overlay); !r) return std::unexpected(r.error().display());
    return {};
  };
  c.on_window_event = [&counters](Shell&, kestavion_shell::WindowHandle& w, kestavion_shell::WindowEvent& e) {
    if (e.kind() != kestavion_shell::WindowEvent::Kind::CloseRequested) return;
    ++counters.close_requests;
    (void)w.hide();
    e.prevent_close();
  };
  return c;
}

struct BridgeFixture : ::testing::Test {
  DesktopReset reset;
  Counters counters;
  RunningShell shell{config(counters)};

  WsClient connect(const std::string& label) {
    WsClient c(shell.port());
    EXPECT_EQ(c.hello(shell.secret(label)), label);
    return c;
  }
};

Json ok_value(const Json& reply) {
  EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
  return reply.value("value", Json());
}

std::string error_text(const Json& reply) {
  EXPECT_FALSE(reply.value("ok", true)) << reply.dump();
  return reply.value("error", std::string());
}

}  // namespace

// The handshake needs our Origin and Host; everything else is refused before any message.
TEST_F(BridgeFixture, HandshakeNeedsOurOriginAndHost) {
  const auto port = shell.port();
  const auto host = shell.host();
  EXPECT_FALSE(handshake_refused(port, std::nullopt, std::nullopt));
  const struct {
    const char* name;
    std::optional<std::string> origin;
    std::optional<std::string> host;
  } cases[] = {
      {"foreign origin", "https://evil.example", std::nullopt},
      {"no origin", "", std::nullopt},
      {"null origin", "null", std::nullopt},
      {"other port", "http://127.0.0.1:" + std::to_string(port + 1), std::nullopt},
      {"localhost origin", "http://localhost:" + std::to_string(port), std::nullopt},
      {"https origin", "https://" + host, std::nullopt},
      {"foreign host", std::nullopt, "evil.example:" + std::to_string(port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(handshake_refused(port, c.origin, c.host));
  }
  // An upgrade on another path is no bridge.
  auto a = raw_http(port, "GET /index.html HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  EXPECT_EQ(a.status, 404);
}

// Without the window's exact secret first, the socket is closed with 1008 and nothing reaches a
// handler; a secret of an earlier run counts for nothing.
TEST_F(BridgeFixture, SecretComesFirstAndMustMatch) {
  const auto secret = shell.secret("main");
  ASSERT_EQ(secret.size(), 64u);
  std::string upper = secret;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  std::string replayed;
  {
    Counters other_counters;
    RunningShell other{config(other_counters)};
    replayed = other.secret("main");
  }
  const Json invoke{{"t", "invoke"}, {"id", 1}, {"cmd", "echo"}, {"args", Json::object()}};
  const struct {
    const char* name;
    Json first;
  } cases[] = {
      {"call before hello", invoke},
      {"shell command before hello", Json{{"t", "shell"}, {"id", 1}, {"group", "window"}, {"cmd", "minimize"}}},
      {"no secret", Json{{"t", "hello"}}},
      {"secret not a string", Json{{"t", "hello"}, {"secret", 5}}},
      {"empty secret", Json{{"t", "hello"}, {"secret", ""}}},
      {"truncated", Json{{"t", "hello"}, {"secret", secret.substr(0, 63)}}},
      {"extended", Json{{"t", "hello"}, {"secret", secret + "0"}}},
      {"upper case", Json{{"t", "hello"}, {"secret", upper}}},
      {"earlier run", Json{{"t", "hello"}, {"secret", replayed}}},
      {"not JSON", Json("hello")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws(shell.port());
    ws.send(c.first);
    EXPECT_FALSE(ws.receive());
    EXPECT_EQ(ws.close_code(), 1008);
  }
  {
    SCOPED_TRACE("invalid JSON");
    WsClient ws(shell.port());
    ws.send_text("{\"t\":\"hello\",");
    EXPECT_EQ(ws.close_code(), 1008);
  }
  {
    SCOPED_TRACE("a second hello after the welcome");
    WsClient ws(shell.port());
    ASSERT_EQ(ws.hello(secret), "main");
    ws.send(Json{{"t", "hello"}, {"secret", secret}});
    EXPECT_EQ(ws.close_code(), 1008);
  }
  EXPECT_EQ(counters.invocations, 0);
  auto state = (*shell).window("main")->state();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->minimized);
}

// Each window's secret opens its own window only: the overlay's secret never acts on main.
TEST_F(BridgeFixture, SecretBindsTheSocketToItsWindow) {
  auto overlay = connect("overlay");
  ok_value(overlay.shell(1, "window", "minimize"));
  EXPECT_TRUE((*shell).window("overlay")->state()->minimized);
  EXPECT_FALSE((*shell).window("main")->state()->minimized);
}

// Bounds: message size (1009), deep nesting, binary frames, the hello deadline, connections.
TEST(BridgeLimits, OversizedSlowDeepAndTooMany) {
  kestavion_platform::virtual_desktop::reset();
  Counters counters;
  kestavion_shell::ShellLimits limits;
  limits.max_message_bytes = 4096;
  limits.hello_timeout = std::chrono::milliseconds(300);
  limits.max_connections = 4;
  RunningShell shell{config(counters, limits)};
  const auto secret = shell.secret("main");
  {
    SCOPED_TRACE("oversized before hello");
    WsClient ws(shell.port());
    ws.send(Json{{"t", "hello"}, {"secret", secret}, {"pad", std::string(5000, 'x')}});
    EXPECT_EQ(ws.close_code(), 1009);
  }
  {
    SCOPED_TRACE("oversized call");
    WsClient ws(shell.port());
    ASSERT_EQ(ws.hello(secret), "main");
    ws.send(Json{{"t", "invoke"}, {"id", 1}, {"cmd", "echo"}, {"args", {{"pad", std::string(5000, 'x')}}}});
    EXPECT_EQ(ws.close_code(), 1009);
  }
  {
    SCOPED_TRACE("deep nesting");
    WsClient ws(shell.port());
    ASSERT_EQ(ws.hello(secret), "main");
    ws.send_text("{\"t\":\"invoke\",\"id\":1,\"cmd\":\"echo\",\"args\":{\"a\":" + std::string(100, '[') +
                 std::string(100, ']') + "}}");
    EXPECT_EQ(ws.close_code(), 1008);
  }
  {
    SCOPED_TRACE("no hello in time");
    WsClient ws(shell.port());
    EXPECT_EQ(ws.close_code(), 1008);
  }
  {
    SCOPED_TRACE("too many connections");
    std::vector<std::unique_ptr<WsClient>> open;
    for (int i = 0; i < 4; ++i) {
      open.push_back(std::make_unique<WsClient>(shell.port()));
      ASSERT_EQ(open.back()->hello(secret), "main");
    }
    EXPECT_TRUE(handshake_refused(shell.port(), std::nullopt, std::nullopt));
    open.pop_back();
    // The slot comes back once the server has seen the close.
    bool accepted = false;
    for (int i = 0; i < 100 && !accepted; ++i) {
      accepted = !handshake_refused(shell.port(), std::nullopt, std::nullopt);
      if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(accepted);
  }
  EXPECT_EQ(counters.invocations, 0);
}

// Program commands: answered exactly once with the value or the error text, sync or async; the
// bridge's own texts for unknown commands and argument errors.
TEST_F(BridgeFixture, CallsAreAnsweredOnce) {
  auto ws = connect("main");
  EXPECT_EQ(ok_value(ws.invoke(1, "echo", {{"a", 1.5}, {"b", "ä"}})), (Json{{"a", 1.5}, {"b", "ä"}}));
  EXPECT_EQ(ok_value(ws.invoke(2, "echo_async", {{"x", true}})), (Json{{"from", "thread"}, {"args", {{"x", true}}}}));
  EXPECT_EQ(ok_value(ws.invoke(3, "echo")), Json::object());  // no args: an empty object

  const struct {
    const char* name;
    std::string cmd;
    Json args;
    std::string error;
  } cases[] = {
      {"unknown", "nope", Json::object(), "Command nope not found"},
      {"other case", "Echo", Json::object(), "Command Echo not found"},
      {"trailing blank", "echo ", Json::object(), "Command echo  not found"},
      {"missing key", "set_history_max_entries", Json::object(),
       "command set_history_max_entries missing required key maxEntries"},
      {"null", "set_history_max_entries", Json{{"maxEntries", nullptr}},
       "invalid args `maxEntries` for command `set_history_max_entries`: invalid type: null, expected u32"},
      {"negative", "set_history_max_entries", Json{{"maxEntries", -1}},
       "invalid args `maxEntries` for command `set_history_max_entries`: invalid value: integer `-1`, expected u32"},
      {"text", "set_history_max_entries", Json{{"maxEntries", "5"}},
       "invalid args `maxEntries` for command `set_history_max_entries`: invalid type: string \"5\", expected u32"},
      {"args not an object", "echo", Json::array(),
       "invalid args `args` for command `echo`: invalid type: sequence, expected a map"},
      {"dropped reply", "drop", Json::object(), "command drop returned no answer"},
  };
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(ws.invoke(++id, c.cmd, c.args)), c.error);
  }
  EXPECT_EQ(ok_value(ws.invoke(++id, "set_history_max_entries", {{"maxEntries", 25}})), 25);
}

// An id still pending may not be used again; ids must be whole numbers.
TEST_F(BridgeFixture, CallIdsAreChecked) {
  for (const Json& bad : {Json("1"), Json(-1), Json(1.5), Json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    auto ws = connect("main");
    ws.send(Json{{"t", "invoke"}, {"id", bad}, {"cmd", "echo"}});
    EXPECT_EQ(ws.close_code(), 1008);
  }
  auto ws = connect("main");
  ws.send(Json{{"t", "invoke"}, {"id", 7}, {"cmd", "hold"}});
  ws.send(Json{{"t", "invoke"}, {"id", 7}, {"cmd", "echo"}});
  EXPECT_EQ(ws.close_code(), 1008);
}

// Calls still held when the shell ends: answering one afterwards, or dropping it unanswered (its
// "returned no answer"), posts nothing to the network thread that is gone (AddressSanitizer would
// report the use of the freed context).
TEST(BridgeLifetime, AnswersAfterTheShellIsGoneGoNowhere) {
  kestavion_platform::virtual_desktop::reset();
  Counters counters;
  {
    RunningShell shell{config(counters)};
    WsClient ws(shell.port());
    ASSERT_EQ(ws.hello(shell.secret("main")), "main");
    ws.send(Json{{"t", "invoke"}, {"id", 1}, {"cmd", "hold"}});
    ws.send(Json{{"t", "invoke"}, {"id", 2}, {"cmd", "hold"}});
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(counters.m);
        if (counters.held.size() == 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::lock_guard lock(counters.m);
    ASSERT_EQ(counters.held.size(), 2u);
  }
  std::lock_guard lock(counters.m);
  EXPECT_TRUE(counters.held[0].resolve(Json("zu spät")));
  counters.held.clear();
}

// Events reach the sockets that listen, of every window or of one; unlisten stops them.
TEST_F(BridgeFixture, EventsReachListeners) {
  auto main_ws = connect("main");
  auto overlay_ws = connect("overlay");
  ok_value(main_ws.shell(1, "event", "listen", {{"event", "pipeline-state"}}));
  ok_value(overlay_ws.shell(1, "event", "listen", {{"event", "pipeline-state"}}));
  ok_value(overlay_ws.shell(2, "event", "listen", {{"event", "audio-level"}}));

  ASSERT_TRUE((*shell).emit("pipeline-state", Json{{"state", "recording"}}));
  for (auto* ws : {&main_ws, &overlay_ws}) {
    auto e = ws->next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (Json{{"t", "event"}, {"event", "pipeline-state"}, {"payload", {{"state", "recording"}}}}));
  }
  ASSERT_TRUE((*shell).emit_to("overlay", "audio-level", Json{{"level", 0.25}}));
  ASSERT_TRUE((*shell).emit_to("main", "pipeline-state", Json{{"state", "idle"}}));
  EXPECT_EQ((*overlay_ws.next_event())["payload"], (Json{{"level", 0.25}}));
  EXPECT_EQ((*main_ws.next_event())["payload"], (Json{{"state", "idle"}}));

  // A page's own emit goes to every window; after unlisten nothing more arrives.
  ok_value(overlay_ws.shell(3, "event", "unlisten", {{"event", "pipeline-state"}}));
  ok_value(overlay_ws.shell(4, "event", "emit", {{"event", "pipeline-state"}, {"payload", 7}}));
  EXPECT_EQ((*main_ws.next_event())["payload"], 7);
  ASSERT_TRUE((*shell).emit("audio-level", Json{{"level", nullptr}}));
  auto next = overlay_ws.next_event();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["event"], "audio-level");  // not the unlistened pipeline-state

  EXPECT_FALSE((*shell).emit("bad name!", nullptr));
  EXPECT_FALSE((*shell).emit_to("nowhere", "x", nullptr));
  EXPECT_EQ(error_text(main_ws.shell(5, "event", "listen", {{"event", "a b"}})), "invalid event name 'a b'");
}

// Shell commands: the capability decides, then the shell runs them on the page's own window.
TEST_F(BridgeFixture, ShellCommandsFollowTheCapability) {
  auto ws = connect("main");
  const struct {
    const char* group;
    const char* cmd;
    Json args;
    const char* error;
  } refused[] = {
      {"window", "set_size", Json::object(), "shell command window.set_size not allowed"},
      {"window", "set_position", Json::object(), "shell command window.set_position not allowed"},
      {"webview", "create_webview_window", Json::object(), "shell command webview.create_webview_window not allowed"},
      {"fs", "read_file", Json::object(), "shell command fs.read_file not allowed"},
      {"updater", "install", Json::object(), "shell command updater.install is not available"},
      {"opener", "open_url", Json{{"url", "file:///etc/passwd"}}, "opening 'file:///etc/passwd' is not allowed"},
      {"opener", "open_url", Json{{"url", "javascript:alert(1)"}}, "opening 'javascript:alert(1)' is not allowed"},
      {"opener", "open_url", Json::object(), "command opener.open_url missing required key url"},
  };
  std::uint64_t id = 0;
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.group) + "." + c.cmd);
    EXPECT_EQ(error_text(ws.shell(++id, c.group, c.cmd, c.args)), c.error);
  }
  EXPECT_EQ(ok_value(ws.shell(++id, "app", "version")), "0.7.2");
  EXPECT_EQ(ok_value(ws.shell(++id, "app", "identifier")), "de.tuvamo.kestavion");
  for (const char* url : {"https://portal.kestavion.example/konto#sync", "mailto:hilfe@kestavion.example?subject=Kestavion%20Feedback",
                          "http://127.0.0.1/", "tel:+4930123"}) {
    EXPECT_TRUE(ok_value(ws.shell(++id, "opener", "open_url", {{"url", url}})).is_null()) << url;
  }
  ControlClient control(shell.data_dir() / "control.sock");
  EXPECT_EQ(control.value(Json{{"op", "opened"}}),
            (Json{"https://portal.kestavion.example/konto#sync", "mailto:hilfe@kestavion.example?subject=Kestavion%20Feedback",
                  "http://127.0.0.1/", "tel:+4930123"}));
}

// The hotkey editor's pause: the main window's only, held by the socket that asked for it, in effect
// while the window is shown, lifted by the socket, by its close and by hiding the window.
TEST_F(BridgeFixture, HotkeyPauseBelongsToTheMainWindowsSocket) {
  namespace pause = kestavion_platform::hotkey_pause;
  auto overlay = connect("overlay");
  EXPECT_EQ(error_text(overlay.shell(1, "hotkeys", "pause", {{"paused", true}})), "shell command hotkeys.pause not allowed");
  auto ws = connect("main");
  EXPECT_EQ(error_text(ws.shell(1, "hotkeys", "pause")), "command hotkeys.pause missing required key paused");
  ok_value(ws.shell(2, "window", "show"));
  EXPECT_TRUE(ok_value(ws.shell(3, "hotkeys", "pause", {{"paused", true}})).is_null());
  EXPECT_TRUE(pause::paused());
  ok_value(ws.shell(4, "hotkeys", "pause", {{"paused", false}}));
  EXPECT_FALSE(pause::paused());

  // Hidden, the window takes nothing in: the pause waits until it is shown again.
  ok_value(ws.shell(5, "hotkeys", "pause", {{"paused", true}}));
  ok_value(ws.shell(6, "window", "hide"));
  EXPECT_FALSE(pause::paused());
  ok_value(ws.shell(7, "window", "show"));
  EXPECT_TRUE(pause::paused());

  // Another socket of the window (a reload) holds a pause of its own: each socket lifts or closes
  // only its own.
  std::optional<WsClient> second;
  second.emplace(connect("main"));
  ok_value(second->shell(1, "hotkeys", "pause", {{"paused", true}}));
  ok_value(ws.shell(8, "hotkeys", "pause", {{"paused", false}}));
  EXPECT_TRUE(pause::paused());
  second.reset();
  EXPECT_TRUE(kestavion_testing::eventually([&] { return !pause::paused(); }));
  ok_value(ws.shell(9, "hotkeys", "pause", {{"paused", true}}));
  EXPECT_TRUE(pause::paused());
}

// The title bar's requests: minimise, toggle maximise (with the resize event), the close request
// through the window-event hook, dragging and the maximised query.
TEST_F(BridgeFixture, WindowRequestsFromThePage) {
  auto ws = connect("main");
  ok_value(ws.shell(1, "event", "listen", {{"event", "kv:window-resized"}}));
  ok_value(ws.shell(2, "window", "show"));
  EXPECT_EQ(ok_value(ws.shell(3, "window", "is_maximized")), false);
  ok_value(ws.shell(4, "window", "toggle_maximize"));
  auto resized = ws.next_event();
  ASSERT_TRUE(resized);
  EXPECT_EQ((*resized)["event"], "kv:window-resized");
  EXPECT_EQ((*resized)["payload"]["maximized"], true);
  EXPECT_EQ(ok_value(ws.shell(5, "window", "is_maximized")), true);
  ok_value(ws.shell(6, "window", "start_dragging"));
  ok_value(ws.shell(7, "window", "minimize"));
  EXPECT_TRUE((*shell).window("main")->state()->minimized);
  ok_value(ws.shell(8, "window", "close"));
  EXPECT_EQ(counters.close_requests, 1);
  auto state = (*shell).window("main")->state();
  ASSERT_TRUE(state);  // the hook kept it
  EXPECT_FALSE(state->visible);
  EXPECT_EQ(ok_value(ws.shell(9, "window", "is_visible")), false);
}

// The page ends the program: run() returns its code.
TEST_F(BridgeFixture, ProcessExitEndsTheLoopWithTheCode) {
  auto ws = connect("overlay");
  ws.send(Json{{"t", "shell"}, {"id", 1}, {"group", "process"}, {"cmd", "exit"}, {"args", {{"code", 3}}}});
  EXPECT_EQ(shell.wait_exit(), 3);
}

// No log line carries a window's secret: not on connect, not on a refused hello.
TEST_F(BridgeFixture, SecretsStayOutOfTheLog) {
  kestavion_base::log::ScopedCapture capture;
  const auto secret = shell.secret("main");
  {
    auto ws = connect("main");
    ok_value(ws.invoke(1, "echo", {{"s", secret}}));
  }
  {
    WsClient ws(shell.port());
    ws.send(Json{{"t", "hello"}, {"secret", secret.substr(1)}});
    EXPECT_EQ(ws.close_code(), 1008);
  }
  ASSERT_FALSE(capture.records().empty());
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find(secret.substr(1)), std::string::npos) << r.message;
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find(secret.substr(1)), std::string::npos) << f.name;
  }
}
