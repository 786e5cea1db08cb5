// What the presenter decides for the pages, in the program's own window on a private X display with
// real input (XTest): the recovery code saved through the save dialog and printed through the print
// dialog, script dialogs of ours, the web views' proxy, the data folder made 0700 by the window side,
// and the pause of the global hotkeys while the hotkey editor records a chord (real backend).
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "kestavion_testing/fake_account_server.hpp"
#include "kestavion_testing/fake_sync_server.hpp"
#include "native_program.hpp"
// Last: Xlib's macros (None, Status, Bool, ...) must not reach the headers above.
#include "x_desktop.hpp"
#include "x_screenshot.hpp"

using namespace app_e2e;
using x_desktop::XDesktop;

namespace {

// Finding controls by their names, for the steps before the one under test.
constexpr const char* kFind = R"JS(
const named = (name, root = document) => [...root.querySelectorAll('button, [role=switch], a')]
  .find((e) => e.getAttribute('aria-label') === name || e.textContent.trim() === name);
const centre = (e) => { const r = e.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; };
)JS";

std::string with_find(const std::string& script) { return std::string(kFind) + script; }

constexpr const char* kEmail = "dialoge@beispiel.de";
constexpr const char* kPassword = "Dialog-Passwort 1";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

void screenshot(XDesktop& x, const std::string& name) { x_desktop::keep_screenshot(x.display(), name); }

// A child process of the test, ended with SIGTERM.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& env) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    env_ = env;
    for (auto& s : env_) e.push_back(s.data());
    e.push_back(nullptr);
    if (posix_spawnp(&pid_, a[0], nullptr, nullptr, a.data(), e.data()) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

// A throw-away, unlocked Secret Service on the display's session bus, where the login keeps the
// account key.
class Keyring {
 public:
  explicit Keyring(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{"sh", "-c", "printf %s kestavion-test | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
        std::vector<std::string>{"HOME=" + dir.string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                                 "XDG_RUNTIME_DIR=" + (dir / "run").string(), "PATH=" + std::string(std::getenv("PATH")),
                                 std::string("DBUS_SESSION_BUS_ADDRESS=") + (bus ? bus : "")});
    ready_ = eventually([&] {
      return std::system("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                         "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null "
                         "| grep -q 'boolean true'") == 0;
    }, 20s);
  }
  bool ready() const { return ready_; }

 private:
  std::unique_ptr<Child> daemon_;
  bool ready_ = false;
};

// A proxy on the loopback address that records what reaches it and answers every request with
// 403: nothing goes on from it.
class RefusingProxy {
 public:
  RefusingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingProxy() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every request's head, as it arrived.
  std::vector<std::string> requests() {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval t{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(m_);
        requests_.push_back(head);
      }
      const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The dialogs open over a window, once one with `title` is shown and has the focus.
Json wait_dialog(NativeProgram& p, const std::string& label, const std::string& title) {
  Json found;
  eventually([&] {
    const auto info = p.native(label);
    for (const auto& d : info["dialogs"]) {
      if (d["title"] == title && d["active"] == true) found = d;
    }
    return !found.is_null();
  }, 60s);
  return found;
}

// Runs a script in the page without waiting for its end (one that opens a script dialog ends only
// once the dialog is answered).
void start_script(NativeProgram& p, const std::string& label, const std::string& script) {
  p.ctl().value(Json{{"op", "page_eval"}, {"label", label}, {"script", script}});
}

bool no_dialog(NativeProgram& p, const std::string& label) {
  return eventually([&] { return p.native(label)["dialogs"].empty(); });
}

// A page's point on the screen: the frameless window's corner plus the page's coordinates.
std::pair<int, int> on_screen(XDesktop& x, NativeProgram& p, const std::string& label, const Json& point) {
  const auto g = x.geometry(p.xid(label));
  return {g.x + static_cast<int>(point.value("x", 0.0)), g.y + static_cast<int>(point.value("y", 0.0))};
}

}  // namespace

// One program, logged in, with the dictionary's sync set up against the fake API server: the
// recovery-code dialog's "Speichern" (clicked with the pointer) opens the save dialog preset to the
// downloads folder and the file name, and saves the code 0600; "Drucken" opens GTK's print
// dialog, whose printout (to a file) holds the code alone. Then the pages' script dialogs, ours.
// The program runs with a runtime folder of the user's own: the data folder the windows make
// first is 0700.
TEST(PresenterDialogs, RecoveryCodeSavedAndPrintedAndScriptDialogs) {
  kestavion_testing::TempDir dir("kv-presenter-dialogs");
  Keyring keyring(dir.path() / "keyring");
  ASSERT_TRUE(keyring.ready());
  const auto home = dir.path() / "home";
  const auto downloads = home / "Downloads";
  const auto documents = home / "Dokumente";
  std::filesystem::create_directories(downloads);
  std::filesystem::create_directories(documents);
  std::filesystem::create_directories(home / ".config");
  std::ofstream(home / ".config" / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
  const auto runtime = dir.path() / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const auto data = dir.path() / "neu" / "Kestavion";  // made by the program

  NativeProgram p(dir, {.data_dir = data,
                        .env = {{"HOME", home.string()},
                                {"XDG_CONFIG_HOME", (home / ".config").string()},
                                {"XDG_RUNTIME_DIR", runtime.string()}}});
  ASSERT_TRUE(p.ready()) << p.log();
  ASSERT_TRUE(eventually([&] { return p.page_ready("main"); }, 60s)) << p.log();
  EXPECT_EQ(mode_of(dir.path() / "neu"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "webview"), 0700u);

  // Logged in as the login screen does it, the first run done, on the dictionary page.
  kestavion_testing::FakeSyncServer sync(p.api());
  kestavion_testing::FakeAccountServer accounts(p.api(), sync);
  accounts.add_account({.email = kEmail, .password = kPassword});
  XDesktop x;
  const auto login = p.eval("main", with_bridge(std::string(R"JS(
const base = document.querySelector('meta[name=kv-api-base]').content;
const answer = await fetch(base + '/auth/desktop-login', { method: 'POST', headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ email: ')JS") + kEmail + "', password: '" + kPassword + R"JS(', deviceName: 'Test' }) });
const { apiKey } = await answer.json();
for (const [cmd, args] of [['set_kestavion_api_key', { key: apiKey }], ['refresh_voxtral', {}],
                           ['set_onboarding_complete', { complete: true }]]) {
  const reply = await __kv.invoke(cmd, args);
  if (!reply.ok) return `${cmd}: ${reply.error}`;
}
setTimeout(() => location.reload(), 0);
return true;
)JS"));
  ASSERT_EQ(login, true) << login;
  ASSERT_TRUE(eventually([&] { return p.native("main")["loads"] == 2u && p.page_ready("main"); }, 60s));
  const auto code = p.eval("main", with_find(R"JS(
const until = async (step, what) => {
  for (let i = 0; i < 1000; ++i) { const v = what(); if (v) return v; await new Promise((r) => setTimeout(r, 100)); }
  throw new Error(`no ${step}: ${document.body.innerText.slice(-600)}`);
};
(await until('sidebar', () => [...document.querySelectorAll('.nav-item')].find((e) => e.textContent.includes('Wörterbuch')))).click();
(await until('switch', () => named('Wörterbuch-Sync'))).click();
const field = await until('password field', () => document.querySelector('[aria-label=Login-Passwort]'));
field.value = ')JS" + std::string(kPassword) + R"JS(';
field.dispatchEvent(new Event('input', { bubbles: true }));
(await until('confirmation', () => { const b = named('Bestätigen'); return b && !b.disabled && b; })).click();
return (await until('code', () => document.querySelector('[aria-label=Recovery-Code]')?.textContent)).trim();
)JS"), 150s);
  ASSERT_TRUE(code.is_string()) << code << p.log();
  screenshot(x, "recovery-code");

  // "Speichern": the save dialog, preset; Enter saves into the downloads folder.
  const auto save = on_screen(x, p, "main", p.eval("main", with_find("return centre(named('Speichern', document.querySelector('[role=dialog]')));")));
  x.click(save.first, save.second);
  const auto saving = wait_dialog(p, "main", "Datei speichern");
  ASSERT_FALSE(saving.is_null()) << p.native("main") << p.log();
  EXPECT_EQ(saving["modal"], true);
  for (const char* b : {"Abbrechen", "Speichern"}) {
    EXPECT_NE(std::find(saving["buttons"].begin(), saving["buttons"].end(), b), saving["buttons"].end()) << b << saving;
  }
  screenshot(x, "recovery-save-dialog");
  x.tap("Return");
  const auto saved = downloads / "kestavion-recovery-code.txt";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(saved); })) << p.log();
  EXPECT_EQ(read_file(saved), code.get<std::string>());
  EXPECT_EQ(mode_of(saved), 0600u);
  EXPECT_TRUE(no_dialog(p, "main"));
  // Nothing of the download stays in the program's private folder.
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : std::filesystem::recursive_directory_iterator(runtime)) {
      if (e.path().filename().string().starts_with("download-")) return false;
    }
    return true;
  }));

  // "Drucken": GTK's print dialog for the page itself; printed to a file, the sheet of the code.
  const auto print = on_screen(x, p, "main", p.eval("main", with_find("return centre(named('Drucken', document.querySelector('[role=dialog]')));")));
  x.click(print.first, print.second);
  Json printing;
  ASSERT_TRUE(eventually([&] {
    const auto info = p.native("main");
    for (const auto& d : info["dialogs"]) {
      if (d["modal"] == true && d["active"] == true) printing = d;
    }
    return !printing.is_null();
  }, 60s)) << p.log();
  EXPECT_TRUE(p.log().find("print dialog shown label=main") != std::string::npos);
  EXPECT_EQ(x.stacking().size(), 2u) << "the main window and the print dialog, no second page window";
  // The printer list has the keyboard: the only printer, "Print to File", chosen, then printed.
  std::this_thread::sleep_for(1s);
  x.tap("Down");
  std::this_thread::sleep_for(1s);
  screenshot(x, "recovery-print-dialog");
  x.tap("Return");
  const auto printed = documents / "output.pdf";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(printed) && std::filesystem::file_size(printed) > 0; }, 60s))
      << p.log();
  std::string text;
  ASSERT_TRUE(eventually([&] {
    std::system(("pdftotext '" + printed.string() + "' '" + (dir.path() / "printed.txt").string() + "'").c_str());
    text = read_file(dir.path() / "printed.txt");
    return text.find("Kestavion Wiederherstellungs-Code") != std::string::npos;
  })) << text;
  EXPECT_NE(text.find(code.get<std::string>()), std::string::npos) << text;
  EXPECT_NE(text.find("Speichere diesen Code an einem sicheren Ort."), std::string::npos) << text;
  EXPECT_EQ(text.find("Fertig"), std::string::npos) << "only the sheet is printed: " << text;
  std::filesystem::copy_file(printed, std::filesystem::path(KV_SCREENSHOT_DIR) / "recovery-printout.pdf",
                             std::filesystem::copy_options::overwrite_existing);

  // Script dialogs: ours, titled "Kestavion", German buttons, the message as plain text; answered
  // with Escape ("Abbrechen") and Enter ("OK").
  const std::string message = "Mikrofon konnte nicht gesetzt werden: <b>Gerät</b> & \"Name\"";
  start_script(p, "main", "window.__first = confirm('Wirklich verwerfen?');");
  auto asked = wait_dialog(p, "main", "Kestavion");
  ASSERT_FALSE(asked.is_null()) << p.log();
  EXPECT_EQ(asked["buttons"], (Json{"Abbrechen", "OK"}));
  EXPECT_EQ(asked["texts"], (Json{"Wirklich verwerfen?"}));
  EXPECT_EQ(asked["modal"], true);
  screenshot(x, "script-confirm");
  x.tap("Escape");
  EXPECT_TRUE(eventually([&] { return p.eval("main", "return window.__first;") == false; }));
  start_script(p, "main", "window.__second = confirm('Noch einmal?');");
  ASSERT_FALSE(wait_dialog(p, "main", "Kestavion").is_null());
  x.tap("Return");
  EXPECT_TRUE(eventually([&] { return p.eval("main", "return window.__second;") == true; }));
  start_script(p, "main", "alert(" + Json(message).dump() + "); window.__alerted = true;");
  asked = wait_dialog(p, "main", "Kestavion");
  ASSERT_FALSE(asked.is_null());
  EXPECT_EQ(asked["buttons"], (Json{"OK"}));
  EXPECT_EQ(asked["texts"], (Json{message}));
  screenshot(x, "script-alert");
  x.tap("Return");
  EXPECT_TRUE(eventually([&] { return p.eval("main", "return window.__alerted === true;") == true; }));
  EXPECT_TRUE(no_dialog(p, "main"));
  EXPECT_EQ(p.quit(), 0);
}

// With http_proxy and https_proxy pointing at a proxy of the test's own, the windows load from
// the program and the proxy sees nothing of them (no page, no secret); a request to the service's
// address, which is not on this machine, goes to the proxy (which refuses it).
TEST(PresenterProxy, LoopbackNeverThroughTheProxy) {
  kestavion_testing::TempDir dir("kv-presenter-proxy");
  RefusingProxy proxy;
  const std::string api = "https://api.kestavion.invalid";
  NativeProgram p(dir, {.env = {{"http_proxy", proxy.url()}, {"https_proxy", proxy.url()},
                                {"KESTAVION_API_URL", api}, {"KESTAVION_PROXY_URL", api + "/proxy"}}});
  ASSERT_TRUE(p.ready()) << p.log();
  ASSERT_TRUE(eventually([&] { return p.page_ready("main") && p.page_ready("overlay"); }, 60s))
      << p.log() << "\nthe proxy saw: " << Json(proxy.requests());
  EXPECT_EQ(p.eval("main", "return document.querySelector('meta[name=kv-api-base]').content;"), api);

  const auto before = proxy.requests().size();
  const auto fetched = p.eval("main", "try { await fetch('" + api + "/account/me'); return 'answered'; } catch (e) { return 'failed'; }");
  EXPECT_EQ(fetched, "failed");
  ASSERT_TRUE(eventually([&] { return proxy.requests().size() > before; }));
  bool tunnel = false;
  for (const auto& r : proxy.requests()) {
    if (r.starts_with("CONNECT api.kestavion.invalid:443 ")) tunnel = true;
  }
  EXPECT_TRUE(tunnel) << Json(proxy.requests());

  std::vector<std::string> secrets;
  for (const char* label : {"main", "overlay"}) {
    const auto url = p.ctl().value(Json{{"op", "page_url"}, {"label", label}})["url"].get<std::string>();
    secrets.push_back(url.substr(url.find("kv-secret=") + 10));
  }
  for (const auto& r : proxy.requests()) {
    EXPECT_EQ(r.find("127.0.0.1"), std::string::npos) << r;
    EXPECT_EQ(r.find("localhost"), std::string::npos) << r;
    for (const auto& s : secrets) EXPECT_EQ(r.find(s), std::string::npos) << r;
  }
  EXPECT_EQ(p.quit(), 0);
}

// On the real desktop, with the paste-last hotkey on Ctrl + Win + J and the dictation on Ctrl + Win:
// while the main window's page pauses the hotkeys, both chords (through XTest) reach the page and
// nothing fires; once it lifts the pause, Ctrl + Win + J is grabbed again (the page sees no J) and
// Ctrl + Win starts a dictation. A pause ends with its socket too (a reload).
TEST(PresenterHotkeyPause, ChordsReachThePageWhilePaused) {
  kestavion_testing::TempDir dir("kv-presenter-hotkeys");
  const auto data = dir.path() / "Kestavion";
  std::filesystem::create_directories(data);
  std::ofstream(data / "config.toml") << "[hotkeys.paste_last_transcript]\nmodifiers = [\"Ctrl\", \"Win\"]\nkey = \"J\"\n";
  NativeProgram p(dir, {.data_dir = data,
                        .env = {{"KESTAVION_DESKTOP", "real"}, {"SPDLOG_LEVEL", "kestavion_hotkey=debug,kestavion=info,warn"}}});
  ASSERT_TRUE(p.ready()) << p.log();
  ASSERT_TRUE(eventually([&] { return p.page_ready("main"); }, 60s)) << p.log();
  ASSERT_TRUE(eventually([&] { return p.log().find("paste-last hotkey registered") != std::string::npos; })) << p.log();
  XDesktop x;
  const auto main = p.xid("main");
  ASSERT_TRUE(eventually([&] { return x.active_window() == main && p.window("main")["focused"] == true; })) << p.log();

  const std::string listen = "window.__keys = []; addEventListener('keydown', (e) => __keys.push(e.key), true); return true;";
  const auto keys = [&] { return p.eval("main", "return window.__keys;"); };
  const auto pause = [&](bool on) {
    return p.eval("main", with_bridge(std::string("return (await __kv.call('hotkeys', 'pause', { paused: ") +
                                      (on ? "true" : "false") + " })).ok;"));
  };
  const auto occurrences_of = [&](const std::string& what) { return occurrences(p.log(), what); };
  // Held as a user holds it: the dictation chord is read from the keys' state at each key event.
  const auto hold_dictation_chord = [&] {
    x.key("Control_L", true);
    x.key("Super_L", true);
    std::this_thread::sleep_for(300ms);
    x.key("Super_L", false);
    x.key("Control_L", false);
  };
  ASSERT_EQ(p.eval("main", listen), true);

  ASSERT_EQ(pause(true), true);
  EXPECT_TRUE(eventually([&] { return p.log().find("global hotkeys paused") != std::string::npos; }));
  x.chord({"Control_L", "Super_L", "j"});
  hold_dictation_chord();
  EXPECT_TRUE(eventually([&] {
    const auto k = keys();
    return std::count(k.begin(), k.end(), "j") == 1 && std::count(k.begin(), k.end(), "Control") == 2;
  })) << keys();
  EXPECT_EQ(occurrences_of("modifier-only hotkey pressed"), 0) << p.log();
  EXPECT_EQ(occurrences_of("paste-last hotkey fired"), 0) << p.log();

  ASSERT_EQ(pause(false), true);
  ASSERT_EQ(p.eval("main", listen), true);
  hold_dictation_chord();
  EXPECT_TRUE(eventually([&] { return occurrences_of("modifier-only hotkey pressed") == 1; })) << p.log();
  x.chord({"Control_L", "Super_L", "j"});
  EXPECT_TRUE(eventually([&] { return occurrences_of("paste-last hotkey fired") == 1; })) << p.log();
  const auto seen = keys();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "j"), 0) << seen;

  // Paused again, then the page reloads: its socket closes and the pause with it.
  ASSERT_EQ(pause(true), true);
  p.eval("main", "setTimeout(() => location.reload(), 0); return true;");
  EXPECT_TRUE(eventually([&] { return occurrences_of("global hotkeys active again") == 2; })) << p.log();
  ASSERT_TRUE(eventually([&] { return p.native("main")["loads"] == 2u && p.page_ready("main"); }, 60s));
  ASSERT_EQ(p.eval("main", listen), true);
  x.chord({"Control_L", "Super_L", "j"});
  EXPECT_TRUE(eventually([&] { return occurrences_of("paste-last hotkey fired") == 2; })) << p.log();
  EXPECT_EQ(p.eval("main", "return window.__keys.includes('j');"), false);
  EXPECT_EQ(p.quit(), 0);
}
