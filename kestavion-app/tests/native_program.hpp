#pragma once
// The real program with its windows on the test's X display (KESTAVION_WINDOWS=native) and the
// test-control channel, for the tests run by scripts/with-xvfb.sh: the display, software GL and
// the private session bus come from there.
#include <cstdlib>

#include "kestavion_testing/fake_api_server.hpp"
#include "kestavion_testing/process_tree.hpp"
#include "program_process.hpp"

namespace app_e2e {

inline std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// The page's own way to the program: a bridge socket with the window's secret (the page keeps it
// in its session storage), kept as window.__kv for later scripts: call(group, cmd, args) for a
// shell command and invoke(cmd, args) for a program command answer the bridge's reply
// ({ok, value} or {ok, error}); next(pred) waits for a message.
inline constexpr const char* kPageBridge = R"JS(
if (!window.__kv) {
  const ws = new WebSocket(`ws://${location.host}/__kv/bridge`);
  const inbox = [];
  let wake = () => {};
  ws.onmessage = (m) => { inbox.push(JSON.parse(m.data)); wake(); };
  await new Promise((ok, no) => { ws.onopen = ok; ws.onerror = () => no(new Error('no socket')); });
  const next = async (pred) => {
    for (;;) {
      const i = inbox.findIndex(pred);
      if (i >= 0) return inbox.splice(i, 1)[0];
      await new Promise((r) => (wake = r));
    }
  };
  let id = 0;
  const send = async (fields) => {
    const n = ++id;
    ws.send(JSON.stringify({ ...fields, id: n }));
    return next((m) => m.t === 'reply' && m.id === n);
  };
  const call = (group, cmd, args = {}) => send({ t: 'shell', group, cmd, args });
  const invoke = (cmd, args = {}) => send({ t: 'invoke', cmd, args });
  ws.send(JSON.stringify({ t: 'hello', secret: sessionStorage.getItem('kv:secret') }));
  await next((m) => m.t === 'welcome');
  window.__kv = { ws, call, invoke, next };
}
)JS";

inline std::string with_bridge(const std::string& script) { return std::string(kPageBridge) + script; }

struct NativeProgramOptions {
  std::filesystem::path data_dir;  // default: a folder of the test's own
  std::optional<int> port;         // default: any free one
  std::map<std::string, std::optional<std::string>> env;
  std::string name = "program";
  std::vector<std::string> wrapper;  // a command the program runs under (scripts/with-keyring.sh ...)
};

class NativeProgram {
 public:
  using Options = NativeProgramOptions;

  explicit NativeProgram(const kestavion_testing::TempDir& dir, Options options = {})
      : control_(dir.path() / (options.name + ".sock")) {
    const auto data = options.data_dir.empty() ? dir.path() / "Kestavion" : options.data_dir;
    std::map<std::string, std::optional<std::string>> env{
        {"DISPLAY", env_value("DISPLAY")},
        {"DBUS_SESSION_BUS_ADDRESS", env_value("DBUS_SESSION_BUS_ADDRESS")},
        {"KESTAVION_WINDOWS", "native"},
        {"KESTAVION_DATA_DIR", data.string()},
        {"KESTAVION_TEST_CONTROL", control_.string()},
        {"KESTAVION_API_URL", api_.base_url()},
        {"KESTAVION_API_BASE", api_.base_url()},
        {"KESTAVION_PROXY_URL", api_.proxy_url()},
        {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
    };
    if (options.port) env["KESTAVION_SHELL_PORT"] = std::to_string(*options.port);
    for (auto& [k, v] : options.env) env[k] = v;
    program_ = std::make_unique<ProgramProcess>(
        ProgramProcess::Options{.env = std::move(env), .wrapper = std::move(options.wrapper)}, dir.path(), options.name);
    ready_ = wait_ready(*program_, control_);
    if (ready_) ctl_ = std::make_unique<ControlClient>(control_);
  }

  bool ready() const { return ready_; }
  ProgramProcess& process() { return *program_; }
  // The loopback API server the program and its pages talk to.
  kestavion_testing::FakeApiServer& api() { return api_; }
  ControlClient& ctl() { return *ctl_; }
  std::string log() const { return program_->out() + program_->err(); }

  Json state() { return ctl_->value(Json{{"op", "state"}}); }
  Json window(const std::string& label) {
    const auto s = state();
    for (const auto& w : s["windows"]) {
      if (w["label"] == label) return w;
    }
    return Json();
  }
  Json native(const std::string& label) { return ctl_->value(Json{{"op", "native_window"}, {"label", label}}); }
  unsigned long xid(const std::string& label) { return native(label).value("xid", 0ul); }

  // The window's page is loaded, connected to the program and listening to its events (a page marks
  // that itself once its subscriptions are in place: an event sent before then does not reach it).
  bool page_ready(const std::string& label) {
    const auto n = native(label);
    const auto w = window(label);
    return n.is_object() && w.is_object() && n.value("loads", 0u) >= 1 && w.value("pages_connected", 0u) >= 1 &&
           eval(label, "return document.documentElement.dataset.kvBridge === 'ready';", 5s) == true;
  }

  // Runs `script` (the body of an async function) in the window's page; its result, or the error
  // text as {"error": ...}.
  Json eval(const std::string& label, const std::string& script, std::chrono::milliseconds timeout = 30s) {
    const auto id = ctl_->value(Json{{"op", "page_eval"}, {"label", label}, {"script", script}})["id"];
    Json result;
    const bool done = eventually(
        [&] {
          result = ctl_->value(Json{{"op", "page_eval_result"}, {"id", id}});
          return result.value("done", false);
        },
        timeout);
    if (!done) return Json{{"error", "no answer in time"}};
    if (!result.value("ok", false)) return Json{{"error", result["error"]}};
    return result["value"];
  }

  // The window's requests in the shell's log, by name.
  bool requested(const std::string& target, const std::string& request) {
    for (const auto& r : ctl_->value(Json{{"op", "requests"}})) {
      if (r["target"] == target && r["request"] == request) return true;
    }
    return false;
  }

  std::optional<int> quit() {
    ctl_->request(Json{{"op", "tray_menu"}, {"id", "quit"}});
    return program_->wait_exit();
  }

 private:
  std::filesystem::path control_;
  kestavion_testing::FakeApiServer api_;
  std::unique_ptr<ProgramProcess> program_;
  std::unique_ptr<ControlClient> ctl_;
  bool ready_ = false;
};

using kestavion_testing::descendants;
using kestavion_testing::status_kb;

}  // namespace app_e2e
