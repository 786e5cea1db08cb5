// The program's windows on a real X display (Xvfb with openbox, from scripts/with-xvfb.sh): the
// frameless main window with its page from its first frame, the overlay pill of a dictation, window
// operations from the page, the window manager's close, the page kept alive across hide and show,
// navigation limits, the one web process of both pages dying, and local storage across restarts.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <sys/wait.h>

#include "native_program.hpp"
#include "kestavion_testing/ports.hpp"
// Last: Xlib's macros (None, Status, Bool, ...) must not reach the headers above.
#include "x_desktop.hpp"

using namespace app_e2e;
using x_desktop::XDesktop;

namespace {

constexpr unsigned kCtrl = 0x11;
constexpr unsigned kLeftWin = 0x5B;

// The page body's background as 0xRRGGBB.
constexpr const char* kBodyColourRgb = R"JS(
const c = document.createElement('canvas');
c.width = c.height = 1;
const g = c.getContext('2d');
g.fillStyle = getComputedStyle(document.body).backgroundColor;
g.fillRect(0, 0, 1, 1);
const [r, gr, b] = g.getImageData(0, 0, 1, 1).data;
return (r << 16) | (gr << 8) | b;
)JS";

// Two 0xRRGGBB colours within one step per channel (the screen's rounding may differ from the canvas's).
bool near(std::uint32_t a, std::uint32_t b) {
  for (int shift : {0, 8, 16}) {
    const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (d < -1 || d > 1) return false;
  }
  return true;
}

// The overlay's pill in the "recording" state.
constexpr const char* kPillRecording = "return document.querySelector('.pill--recording') !== null;";

// The colours a point of the main window shows, each time it changes, from the moment the window
// is viewable: watched on a connection of its own from before the program starts.
class FirstFrames {
 public:
  FirstFrames(int x, int y) {
    thread_ = std::thread([this, x, y] {
      XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go under the walk
      XDesktop desk;
      std::optional<Window> main;
      while (!stop_) {
        if (!main) main = desk.named("Kestavion", "Kestavion");
        const auto g = main ? desk.geometry(*main) : x_desktop::Geometry{};
        if (g.viewable) {
          const auto colour = desk.pixel(g.x + x, g.y + y);
          std::lock_guard lock(m_);
          if (seen_.empty() || seen_.back() != colour) seen_.push_back(colour);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  ~FirstFrames() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::uint32_t> seen() {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::uint32_t> seen_;
  std::thread thread_;
};

// The web processes started for the program's pages.
std::vector<pid_t> web_processes(NativeProgram& p) {
  std::vector<pid_t> out;
  for (const auto& [pid, comm] : descendants(p.process().pid())) {
    if (comm.rfind("WebKitWebProces", 0) == 0) out.push_back(pid);
  }
  return out;
}

class NativeWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = std::make_unique<NativeProgram>(dir_);
    ASSERT_TRUE(program_->ready()) << program_->log();
    ASSERT_TRUE(eventually([&] { return program_->page_ready("main") && program_->page_ready("overlay"); }, 60s))
        << program_->native("main") << program_->window("main") << program_->native("overlay")
        << program_->window("overlay") << program_->eval("main", "return document.documentElement.dataset.kvBridge ?? 'none';", 5s)
        << program_->eval("overlay", "return document.documentElement.dataset.kvBridge ?? 'none';", 5s) << program_->log();
  }

  NativeProgram& p() { return *program_; }

  // The X window of `label` once it is mapped (or unmapped, with viewable = false).
  x_desktop::Geometry wait_mapped(const std::string& label, bool viewable = true) {
    x_desktop::Geometry g;
    EXPECT_TRUE(eventually([&] {
      g = x_.geometry(p().xid(label));
      return g.viewable == viewable;
    })) << label << " viewable=" << viewable << "\n" << p().log();
    return g;
  }

  kestavion_testing::TempDir dir_{"kv-native"};
  XDesktop x_;
  std::unique_ptr<NativeProgram> program_;
};

// The fixture, with a point of the main window watched from before the program starts.
class NativeWindowsFromTheStart : public NativeWindows {
 protected:
  void SetUp() override {
    frames_.emplace(900, 620);
    NativeWindows::SetUp();
  }
  std::optional<FirstFrames> frames_;
};

// At start: the main window frameless at 920 x 640 in the middle of the 1920 x 1080 screen, no
// smaller than 800 x 560, with the program's icons, focused, showing its page (the page's own
// background colour on screen) and nothing else before it: no frame of a blank window.
TEST_F(NativeWindowsFromTheStart, MainWindowFramelessCentredWithItsPage) {
  const auto main = p().xid("main");
  const auto g = wait_mapped("main");
  EXPECT_EQ(g.x, 500);
  EXPECT_EQ(g.y, 220);
  EXPECT_EQ(g.width, 920u);
  EXPECT_EQ(g.height, 640u);
  EXPECT_EQ(x_.longs(main, "_NET_FRAME_EXTENTS"), (std::vector<long>{0, 0, 0, 0}));
  const auto motif = x_.longs(main, "_MOTIF_WM_HINTS");
  ASSERT_GE(motif.size(), 3u);
  EXPECT_TRUE(motif[0] & 2) << "decorations are set";
  EXPECT_EQ(motif[2], 0) << "no decorations";
  EXPECT_EQ(x_.min_size(main), (std::pair{800, 560}));
  EXPECT_TRUE(x_.has_atom(main, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL"));

  // _NET_WM_ICON: width, height, pixels, repeated; the default icon and the page's largest one.
  const auto icon = x_.longs(main, "_NET_WM_ICON");
  std::vector<std::pair<long, long>> sizes;
  for (std::size_t i = 0; i + 1 < icon.size(); i += 2 + icon[i] * icon[i + 1]) sizes.emplace_back(icon[i], icon[i + 1]);
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), std::pair{16L, 16L}), sizes.end());
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), std::pair{256L, 256L}), sizes.end());

  // The page's background, below its text: its colour as the page's engine paints it (through a
  // canvas, whatever colour space the style names), on screen.
  const auto colour = p().eval("main", kBodyColourRgb).get<std::uint32_t>();
  EXPECT_NE(colour, 0u);
  EXPECT_TRUE(eventually([&] { return near(x_.pixel(g.x + 900, g.y + 620), colour); }))
      << std::hex << x_.pixel(g.x + 900, g.y + 620) << " " << colour;
  frames_->stop();
  const auto seen = frames_->seen();
  ASSERT_FALSE(seen.empty());
  for (const auto c : seen) EXPECT_TRUE(near(c, colour)) << std::hex << c << " before the page's " << colour;
  // GTK and WebKit took both windows' views as they were made.
  EXPECT_EQ(p().log().find("CRITICAL"), std::string::npos) << p().log();

  EXPECT_TRUE(eventually([&] { return x_.active_window() == main; }));
  const auto w = p().window("main");
  EXPECT_EQ(w["visible"], true);
  EXPECT_EQ(w["focused"], true);
  EXPECT_EQ(w["width"], 920.0);
  EXPECT_EQ(w["position"], (Json{{"x", 500.0}, {"y", 220.0}}));
}

// A dictation maps the overlay, loaded once at start: at the bottom centre of the screen, above
// the other windows, without the focus, out of the taskbar and pager, click-through, its page in
// the "recording" state; it goes away after the dictation.
TEST_F(NativeWindows, OverlayShownByADictation) {
  p().ctl().value(Json{{"op", "mic_add"}, {"name", "Stille"}, {"source", {{"silence", Json::object()}}},
                       {"default", true}});
  const auto overlay = p().xid("overlay");
  const auto main = p().xid("main");
  ASSERT_FALSE(x_.geometry(overlay).viewable);
  EXPECT_TRUE(eventually([&] { return x_.active_window() == main; }));

  p().ctl().value(Json{{"op", "desktop_chord"}, {"action", "press"}, {"vks", {kCtrl, kLeftWin}}});
  const auto g = wait_mapped("overlay");
  EXPECT_EQ(g.x, 885);
  EXPECT_EQ(g.y, 960);
  EXPECT_EQ(g.width, 150u);
  EXPECT_EQ(g.height, 32u);
  for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_TRUE(x_.has_atom(overlay, "_NET_WM_STATE", s)) << s;
  }
  EXPECT_TRUE(x_.has_atom(overlay, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_UTILITY"));
  EXPECT_EQ(x_.accepts_input(overlay), false);
  EXPECT_TRUE(x_.input_shape_empty(overlay));
  EXPECT_EQ(x_.active_window(), main) << "the focus stays where it was";
  const auto stack = x_.stacking();
  ASSERT_FALSE(stack.empty());
  EXPECT_EQ(stack.back(), overlay);

  EXPECT_TRUE(eventually([&] { return p().eval("overlay", kPillRecording) == true; }));
  EXPECT_EQ(p().native("overlay")["loads"], 1u);
  EXPECT_EQ(p().window("overlay")["visible"], true);

  p().ctl().value(Json{{"op", "desktop_chord"}, {"action", "release"}, {"vks", {kCtrl, kLeftWin}}});
  wait_mapped("overlay", false);
  EXPECT_EQ(x_.active_window(), main);
}

// Hiding and showing the main window keeps its page (the same load, its session storage, its
// scripts' state and its open WebSocket) and its place on the screen.
TEST_F(NativeWindows, HideAndShowKeepThePage) {
  const auto main = p().xid("main");
  wait_mapped("main");
  x_.move(main, 300, 150);
  ASSERT_TRUE(eventually([&] { return x_.geometry(main).x == 300 && p().window("main")["position"]["x"] == 300.0; }));
  ASSERT_EQ(p().eval("main", with_bridge("sessionStorage.setItem('kv:test', 'bewahrt'); window.__kvMark = 7; return true;")),
            true);
  p().ctl().value(Json{{"op", "close_request"}, {"label", "main"}});
  wait_mapped("main", false);
  EXPECT_EQ(p().window("main")["visible"], false);
  p().ctl().value(Json{{"op", "tray_menu"}, {"id", "show"}});
  const auto g = wait_mapped("main");
  EXPECT_EQ(g.x, 300);
  EXPECT_EQ(g.y, 150);
  EXPECT_EQ(p().eval("main", "return [sessionStorage.getItem('kv:test'), window.__kvMark, window.__kv.ws.readyState];"),
            (Json{"bewahrt", 7, 1}));
  EXPECT_EQ(p().native("main")["loads"], 1u);
  EXPECT_EQ(p().eval("main", "return (await window.__kv.call('window', 'is_visible')).value;"), true);
}

// The title bar's operations act on the window on screen, and its real state comes back.
TEST_F(NativeWindows, WindowOperationsFromThePage) {
  const auto main = p().xid("main");
  wait_mapped("main");
  ASSERT_EQ(p().eval("main", with_bridge("return (await window.__kv.call('event', 'listen', {event: 'kv:window-resized'})).ok;")),
            true);

  // Maximise and back; the page hears of each change.
  EXPECT_EQ(p().eval("main", "return (await window.__kv.call('window', 'toggle_maximize')).ok;"), true);
  EXPECT_TRUE(eventually([&] { return x_.has_atom(main, "_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT"); }));
  EXPECT_TRUE(eventually([&] { return x_.geometry(main).width == 1920; }));
  // (The window manager announces the state and the size in either order: the last event has both.)
  auto resized = p().eval(
      "main",
      "return (await window.__kv.next((m) => m.event === 'kv:window-resized' && m.payload.width === 1920 && m.payload.maximized)).payload;");
  EXPECT_EQ(resized["maximized"], true) << resized;
  EXPECT_TRUE(eventually([&] { return p().window("main")["maximized"] == true; }));
  EXPECT_EQ(p().eval("main", "return (await window.__kv.call('window', 'is_maximized')).value;"), true);
  EXPECT_EQ(p().eval("main", "return (await window.__kv.call('window', 'toggle_maximize')).ok;"), true);
  EXPECT_TRUE(eventually([&] { return x_.geometry(main).width == 920 && p().window("main")["maximized"] == false; }));
  resized = p().eval(
      "main",
      "return (await window.__kv.next((m) => m.event === 'kv:window-resized' && m.payload.width === 920 && !m.payload.maximized)).payload;");
  EXPECT_EQ(resized["height"], 640.0) << resized;
  EXPECT_EQ(resized["maximized"], false) << resized;

  // Drag: the page asks for a move while the button is held on it; the window follows the pointer.
  ASSERT_EQ(p().eval("main", "document.addEventListener('mousedown', () => window.__kv.call('window', 'start_dragging')); return true;"),
            true);
  const auto before = x_.geometry(main);
  x_.pointer_to(before.x + 300, before.y + 10);
  x_.button(1, true);
  EXPECT_TRUE(eventually([&] { return p().requested("main", "start_dragging"); }));
  int step = 0;
  EXPECT_TRUE(eventually([&] {
    ++step;
    x_.pointer_to(before.x + 300 + 10 * step, before.y + 10 + 5 * step);
    return x_.geometry(main).x > before.x;
  })) << p().log();
  x_.button(1, false);
  const auto moved = x_.geometry(main);
  EXPECT_GT(moved.y, before.y);
  EXPECT_TRUE(eventually([&] { return p().window("main")["position"]["x"] == static_cast<double>(moved.x); }));

  // Minimise; the tray's "show" brings it back.
  EXPECT_EQ(p().eval("main", "return (await window.__kv.call('window', 'minimize')).ok;"), true);
  EXPECT_TRUE(eventually([&] { return x_.has_atom(main, "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"); }));
  EXPECT_TRUE(eventually([&] { return p().window("main")["minimized"] == true; }));
  p().ctl().value(Json{{"op", "tray_menu"}, {"id", "show"}});
  wait_mapped("main");
  EXPECT_TRUE(eventually([&] { return p().window("main")["minimized"] == false; }));
}

// The window manager's close button hides the main window; the program runs on.
TEST_F(NativeWindows, WindowManagerCloseHidesMain) {
  wait_mapped("main");
  x_.close(p().xid("main"));
  wait_mapped("main", false);
  EXPECT_EQ(p().window("main")["visible"], false);
  EXPECT_TRUE(p().requested("main", "close_request"));
  EXPECT_EQ(p().ctl().value(Json{{"op", "ping"}}), "pong");
  p().ctl().value(Json{{"op", "tray_menu"}, {"id", "show"}});
  wait_mapped("main");
  EXPECT_EQ(p().native("main")["loads"], 1u);
}

// A page cannot leave the program's origin (not to a file either), open a window, start a download
// other than of a file it generated itself (a data address's link is a navigation, refused like any
// other) or get a permission.
TEST_F(NativeWindows, PagesStayWithinTheProgramsOrigin) {
  const auto origin = "http://127.0.0.1:" + std::to_string(p().state()["port"].get<int>());
  // localhost is another origin than 127.0.0.1, though the same server.
  const auto foreign = "http://localhost:" + std::to_string(p().state()["port"].get<int>()) + "/index.html";
  p().eval("main", "setTimeout(() => { location.href = '" + foreign + "'; }, 0); return true;");
  EXPECT_TRUE(eventually([&] { return p().log().find("navigation refused label=main to=http://localhost") != std::string::npos; }))
      << p().log();
  EXPECT_EQ(p().eval("main", "return window.open('" + origin + "/index.html') === null;"), true);
  EXPECT_TRUE(eventually([&] { return p().log().find("new window refused label=main") != std::string::npos; }));
  p().eval("main",
           "const a = document.createElement('a'); a.href = 'data:text/plain,x'; a.download = 'x.txt';"
           "document.body.append(a); a.click(); return true;");
  EXPECT_TRUE(eventually([&] { return p().log().find("navigation refused label=main to=data") != std::string::npos; }))
      << p().log();
  // A link to a file, clicked.
  const auto link = p().eval("main",
                             "const a = document.createElement('a'); a.href = 'file:///etc/hostname'; a.textContent = 'Datei';"
                             "Object.assign(a.style, {position: 'fixed', left: '300px', top: '300px', zIndex: 999});"
                             "document.body.append(a); const r = a.getBoundingClientRect();"
                             "return [r.left + r.width / 2, r.top + r.height / 2];");
  const auto g = wait_mapped("main");
  x_.click(g.x + link[0].get<int>(), g.y + link[1].get<int>());
  EXPECT_TRUE(eventually([&] { return p().log().find("navigation refused label=main to=file") != std::string::npos; }))
      << p().log();
  EXPECT_EQ(p().eval("main", "return await Notification.requestPermission();"), "denied");
  EXPECT_NE(p().log().find("permission request refused label=main"), std::string::npos);
  EXPECT_EQ(p().eval("main", "return location.origin;"), origin);
  EXPECT_EQ(p().native("main")["loads"], 1u);
}

// Both pages live in one web process. Killed, it takes both down and each page is loaded again,
// once, again in one process; killed again within a minute, both windows show our notice and the
// program (and its dictation) goes on.
TEST_F(NativeWindows, KilledWebProcessReloadsOnce) {
  auto kill_the_web_process = [&] {
    std::vector<pid_t> web;
    EXPECT_TRUE(eventually([&] { return (web = web_processes(p())).size() == 1; })) << web.size() << " web processes";
    for (const pid_t pid : web) ::kill(pid, SIGKILL);
  };
  auto both = [&](auto pred) { return pred(p().native("main"), "main") && pred(p().native("overlay"), "overlay"); };

  // The login page's text once it has drawn (a page that reports ready may not have drawn yet); the
  // link row's "·" shows or hides with the row's wrapping, which may settle later.
  constexpr const char* kText = "return document.body.innerText.replace(/\\n·/g, '');";
  std::string shown;
  ASSERT_TRUE(eventually([&] {
    shown = p().eval("main", kText).get<std::string>();
    return shown.find("Anmelden") != std::string::npos;
  })) << shown;
  kill_the_web_process();
  EXPECT_TRUE(eventually([&] {
    return both([&](const Json& n, const char* label) {
      return n["web_process_ends"] == 1u && n["loads"] == 2u && p().window(label)["pages_connected"] >= 1u;
    });
  }, 60s)) << p().log();
  // The same pages again, connected, in one process.
  Json now;
  EXPECT_TRUE(eventually([&] { return (now = p().eval("main", kText)) == shown; })) << now << "\n" << Json(shown);
  EXPECT_EQ(p().eval("overlay", "return document.getElementById('overlay-root') !== null;"), true);
  EXPECT_EQ(web_processes(p()).size(), 1u);
  for (const char* label : {"main", "overlay"}) {
    EXPECT_NE(p().log().find(std::string("web view ended unexpectedly; loading its page again label=") + label +
                             " reason=crashed"),
              std::string::npos)
        << label;
  }

  kill_the_web_process();
  EXPECT_TRUE(eventually([&] { return both([](const Json& n, const char*) { return n["failed"] == true; }); }, 60s));
  for (const char* label : {"main", "overlay"}) {
    EXPECT_TRUE(eventually([&] {
      return p().eval(label, "return document.body?.innerText ?? '';").get<std::string>().find("unerwartet beendet") !=
             std::string::npos;
    }, 60s)) << label;
  }
  EXPECT_NE(p().log().find("ERROR kestavion_shell::presenter: web view ended again within a minute"), std::string::npos);

  EXPECT_EQ(p().ctl().value(Json{{"op", "ping"}}), "pong");
  p().ctl().value(Json{{"op", "mic_add"}, {"name", "Stille"}, {"source", {{"silence", Json::object()}}},
                       {"default", true}});
  p().ctl().value(Json{{"op", "desktop_chord"}, {"action", "press"}, {"vks", {kCtrl, kLeftWin}}});
  wait_mapped("overlay");
  p().ctl().value(Json{{"op", "desktop_chord"}, {"action", "release"}, {"vks", {kCtrl, kLeftWin}}});
  wait_mapped("overlay", false);
}

// With a compositing manager the overlay is see-through: an alpha visual, and where its page draws
// nothing (the corners of the pill, the empty page between dictations) the screen shows what lies
// below.
TEST(NativeWindowsComposited, OverlayIsSeeThrough) {
  kestavion_testing::TempDir dir("kv-native-composited");
  pid_t compositor = 0;
  char* argv[] = {const_cast<char*>("xcompmgr"), nullptr};
  ASSERT_EQ(posix_spawnp(&compositor, "xcompmgr", nullptr, nullptr, argv, environ), 0);
  XDesktop x;
  ASSERT_TRUE(eventually([&] { return x.composited(); }));

  NativeProgram p(dir);
  ASSERT_TRUE(p.ready()) << p.log();
  ASSERT_TRUE(eventually([&] { return p.page_ready("overlay"); }, 60s)) << p.log();
  const auto overlay = p.xid("overlay");
  EXPECT_EQ(x.depth(overlay), 32);
  const auto below = x.pixel(885, 960);
  p.ctl().value(Json{{"op", "mic_add"}, {"name", "Stille"}, {"source", {{"silence", Json::object()}}},
                     {"default", true}});
  p.ctl().value(Json{{"op", "desktop_chord"}, {"action", "press"}, {"vks", {kCtrl, kLeftWin}}});
  ASSERT_TRUE(eventually([&] { return x.geometry(overlay).viewable; })) << p.log();
  EXPECT_TRUE(eventually([&] { return p.eval("overlay", kPillRecording) == true; }))
      << p.eval("overlay", "return document.body.innerHTML;") << "\n" << p.log();
  // The pill's rounded corner shows the screen below (at most darkened a little by the pill's
  // shadow); its middle shows the dark pill.
  auto distance = [](std::uint32_t a, std::uint32_t b) {
    int most = 0;
    for (int shift : {0, 8, 16}) {
      most = std::max(most, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
    }
    return most;
  };
  EXPECT_TRUE(eventually([&] { return distance(x.pixel(885 + 75, 960 + 16), below) > 0x40; }))
      << std::hex << x.pixel(885 + 75, 960 + 16) << " " << below;
  EXPECT_LE(distance(x.pixel(885, 960), below), 0x10) << std::hex << x.pixel(885, 960) << " " << below;
  p.ctl().value(Json{{"op", "desktop_chord"}, {"action", "release"}, {"vks", {kCtrl, kLeftWin}}});
  EXPECT_EQ(p.quit(), 0);
  ::kill(compositor, SIGTERM);
  ::waitpid(compositor, nullptr, 0);
}

// Local storage lives in the data folder: after "Beenden" and a new start on the same port (the
// same origin) the page finds what it stored.
TEST(NativeWindowsRestart, LocalStorageSurvivesARestart) {
  kestavion_testing::TempDir dir("kv-native-restart");
  const int port = kestavion_testing::closed_port();
  {
    NativeProgram first(dir, {.data_dir = dir.path() / "Kestavion", .port = port, .name = "first"});
    ASSERT_TRUE(first.ready()) << first.log();
    ASSERT_TRUE(eventually([&] { return first.page_ready("main"); }, 60s)) << first.log();
    EXPECT_EQ(first.eval("main", "localStorage.setItem('kestavion:test', 'bleibt'); return true;"), true);
    EXPECT_EQ(first.quit(), 0);
  }
  NativeProgram second(dir, {.data_dir = dir.path() / "Kestavion", .port = port, .name = "second"});
  ASSERT_TRUE(second.ready()) << second.log();
  ASSERT_TRUE(eventually([&] { return second.page_ready("main"); }, 60s)) << second.log();
  EXPECT_EQ(second.eval("main", "return localStorage.getItem('kestavion:test');"), "bleibt");
  EXPECT_EQ(second.quit(), 0);
}

}  // namespace
