// The program as a real process, with a loopback fake API server: a start on a fresh data folder
// (what the pages see of it, the windows and the tray, no settings written, the microphone list's
// change announced), broken store files
// kept byte for byte, a second start handing over, the ways it ends (tray, signals) and the
// start-up errors that end it with 1.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>

#include "kestavion_testing/fake_api_server.hpp"
#include "program_process.hpp"

using namespace app_e2e;
using shell_test::secret_of;
using shell_test::WsClient;

namespace {

class StartupE2E : public ::testing::Test {
 protected:
  kestavion_testing::TempDir dir{"kv-e2e"};
  std::filesystem::path data = dir.path() / "Kestavion";
  std::filesystem::path control = dir.path() / "ctl.sock";
  kestavion_testing::FakeApiServer api;

  ProgramProcess::Options options(std::vector<std::string> args = {}) {
    return {.env = {{"KESTAVION_DATA_DIR", data.string()},
                    {"KESTAVION_TEST_CONTROL", control.string()},
                    {"KESTAVION_API_URL", api.base_url()},
                    {"KESTAVION_PROXY_URL", api.proxy_url()}},
            .args = std::move(args)};
  }

  // Starts the program and waits for its setup; `name` names its output files.
  std::unique_ptr<ProgramProcess> start(const std::string& name, ProgramProcess::Options opts) {
    auto p = std::make_unique<ProgramProcess>(std::move(opts), dir.path(), name);
    EXPECT_TRUE(wait_ready(*p, control)) << p->out() << p->err();
    return p;
  }

  std::uint16_t port(ControlClient& ctl) { return ctl.value(Json{{"op", "state"}})["port"].get<std::uint16_t>(); }

  // A bridge client welcomed as the page of `label`.
  std::unique_ptr<WsClient> page(ControlClient& ctl, const std::string& label) {
    auto ws = std::make_unique<WsClient>(port(ctl));
    const auto url = ctl.value(Json{{"op", "page_url"}, {"label", label}})["url"].get<std::string>();
    EXPECT_EQ(ws->hello(secret_of(url)), label);
    return ws;
  }

  Json window(ControlClient& ctl, const std::string& label) {
    const auto state = ctl.value(Json{{"op", "state"}});
    for (const auto& w : state["windows"]) {
      if (w["label"] == label) return w;
    }
    return Json();
  }

  // The names and bytes of every file under the data folder.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(data)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
      if (e.is_regular_file()) out[e.path().lexically_relative(data).string()] = kestavion_testing::read_file(e.path());
    }
    return out;
  }

  static mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  void write(const std::string& name, std::string_view text) {
    std::filesystem::create_directories(data);
    std::ofstream(data / name, std::ios::binary) << text;
  }
};

TEST_F(StartupE2E, FreshDataFolderStartsInTheTrayWithTheMainWindowShown) {
  // Standard output is a file here: no colour escapes, even without NO_COLOR.
  auto opts = options();
  opts.env["NO_COLOR"] = std::nullopt;
  const mode_t old_umask = ::umask(022);
  auto program = start("fresh", std::move(opts));
  ::umask(old_umask);
  ControlClient ctl(control);

  const auto state = ctl.value(Json{{"op", "state"}});
  EXPECT_EQ(state["tray"]["tooltip"], "Kestavion - Push-to-talk: Ctrl + Win");
  EXPECT_EQ(state["tray"]["menu"].size(), 2u);
  const auto main = window(ctl, "main");
  EXPECT_EQ(main["title"], "Kestavion");
  EXPECT_EQ(main["visible"], true);
  EXPECT_EQ(main["focused"], true);
  const auto overlay = window(ctl, "overlay");
  EXPECT_EQ(overlay["visible"], false);
  EXPECT_EQ(overlay["always_on_top"], true);
  EXPECT_EQ(overlay["ignore_cursor"], true);
  for (const auto& w : ctl.value(Json{{"op", "desktop_windows"}})) {
    if (w["title"] == "kestavion-overlay") {
      EXPECT_EQ(w["ex_style"].get<std::int64_t>() & 0x08000080, 0x08000080);
    }
  }

  auto ws = page(ctl, "main");
  EXPECT_EQ(ws->invoke(1, "app_info")["value"],
            (Json{{"version", "0.7.2"}, {"hotkey", "Ctrl + Win"}, {"hotkey_registered", true},
                  {"hotkey_warning", nullptr}, {"stt_model", "Voxtral Mini (Mistral Cloud)"}}));
  EXPECT_EQ(ws->invoke(2, "voxtral_status")["value"], (Json{{"ready", false}, {"model", "voxtral-mini-latest"}}));
  EXPECT_EQ(ws->invoke(3, "list_dictionary")["value"], Json::array());
  EXPECT_EQ(ws->invoke(4, "App_info")["error"], "Command App_info not found");

  // The pages hear when the microphone list may have changed, and list_microphones answers anew.
  EXPECT_EQ(ws->shell(5, "event", "listen", {{"event", "microphones-changed"}})["ok"], true);
  EXPECT_EQ(ws->invoke(6, "list_microphones")["value"], Json::array());
  ctl.value(Json{{"op", "mic_add"}, {"name", "Headset"}, {"source", {{"silence", Json::object()}}}, {"default", true}});
  auto changed = ws->next_event();
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (Json{{"t", "event"}, {"event", "microphones-changed"}, {"payload", nullptr}}));
  EXPECT_EQ(ws->invoke(7, "list_microphones")["value"], (Json::array({{{"name", "Headset"}, {"is_default", true}}})));

  // Nothing was saved: no settings file, no stores.
  EXPECT_FALSE(std::filesystem::exists(data / "config.toml"));
  EXPECT_FALSE(std::filesystem::exists(data / "dictionary.json"));
  EXPECT_FALSE(std::filesystem::exists(data / "text_snippets.json"));

  // What the program made is the user's alone: folders 0700, files 0600.
  EXPECT_EQ(mode_of(data), 0700u);
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    if (e.is_directory() || e.is_regular_file()) {
      EXPECT_EQ(mode_of(e.path()), e.is_directory() ? 0700u : 0600u) << e.path();
    }
  }

  ctl.value(Json{{"op", "tray_menu"}, {"id", "quit"}});
  EXPECT_EQ(program->wait_exit(), 0);
  EXPECT_NE(program->out().find("Beenden via Tray-Menu"), std::string::npos);
  EXPECT_EQ(program->out().find('\x1b'), std::string::npos);
  EXPECT_EQ(program->err(), "");
  EXPECT_FALSE(std::filesystem::exists(data / "config.toml"));
}

// A FIFO (or a device) under a file name the start-up reads does not stop it: the reader refuses
// what is not a regular file, and the program starts without it.
TEST_F(StartupE2E, AFifoInTheDataFolderDoesNotHoldTheStart) {
  write("config.toml", "[cloud]\nkestavion_api_key = \"kv-e2e-key\"\n");
  for (const char* name : {"personas-cache.bin", "dictionary.json", "text_snippets.json"}) {
    ASSERT_EQ(::mkfifo((data / name).c_str(), 0600), 0) << name;
  }
  auto program = start("fifo", options());
  ControlClient ctl(control);
  auto ws = page(ctl, "main");
  EXPECT_EQ(ws->invoke(1, "list_dictionary")["value"], Json::array());
  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 0);
  EXPECT_NE(program->out().find("not a regular file"), std::string::npos) << program->out();
}

TEST_F(StartupE2E, BrokenStoreFilesKeepTheirBytes) {
  const std::string dictionary = "[{\"from\": \"kaputt\"";
  const std::string snippets = "{\"nicht\": \"eine Liste\"}";
  write("dictionary.json", dictionary);
  write("text_snippets.json", snippets);

  auto program = start("broken", options());
  ControlClient ctl(control);
  auto ws = page(ctl, "main");
  EXPECT_EQ(ws->invoke(1, "list_dictionary")["value"], Json::array());
  EXPECT_EQ(ws->invoke(2, "list_text_snippets")["value"], Json::array());
  const auto out = program->out();
  EXPECT_NE(out.find("user dictionary konnte nicht geladen werden, leeres Dict"), std::string::npos) << out;
  EXPECT_NE(out.find("text_snippets konnte nicht geladen werden, leerer Store"), std::string::npos) << out;

  // Each broken file is still there, under the name it was set aside to, with its bytes; nothing
  // was written in its place.
  std::vector<std::string> kept;
  for (const auto& [name, bytes] : files()) {
    if (bytes == dictionary || bytes == snippets) kept.push_back(bytes);
  }
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(data / "dictionary.json"));
  EXPECT_FALSE(std::filesystem::exists(data / "text_snippets.json"));

  program->signal(SIGTERM);
  EXPECT_EQ(program->wait_exit(), 0);
}

TEST_F(StartupE2E, SecondStartHandsOverAndTouchesNothing) {
  write("config.toml", "onboarding_complete = true\n\n[history]\nmax_entries = 42\n");
  auto first = start("first", options());
  ControlClient ctl(control);
  ctl.value(Json{{"op", "close_request"}, {"label", "main"}});
  ASSERT_EQ(window(ctl, "main")["visible"], false);
  const auto before = files();
  ctl.value(Json{{"op", "requests"}, {"clear", true}});

  auto second_options = options({"--zweiter-start"});
  second_options.env["KESTAVION_TEST_CONTROL"] = (dir.path() / "second.sock").string();
  ProgramProcess second(std::move(second_options), dir.path(), "second");
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(second.err(), "");
  // It went no further than the hand-over: no settings, hotkeys or personas.
  EXPECT_NE(second.out().find("handed over to the running instance"), std::string::npos) << second.out();
  EXPECT_EQ(second.out().find("persona source selected"), std::string::npos) << second.out();
  EXPECT_EQ(second.out().find("kestavion_hotkey"), std::string::npos) << second.out();

  std::vector<std::string> main_requests;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : ctl.value(Json{{"op", "requests"}, {"clear", true}})) {
      if (e["target"] == "main") main_requests.push_back(e["request"]);
    }
    return main_requests.size() >= 3;
  }));
  EXPECT_EQ(main_requests, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  EXPECT_EQ(window(ctl, "main")["visible"], true);
  EXPECT_EQ(files(), before);

  first->signal(SIGINT);
  EXPECT_EQ(first->wait_exit(), 0);
  EXPECT_EQ(files(), before);  // config.toml byte for byte as written above
}

TEST_F(StartupE2E, BusyPortEndsWithAnError) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);

  auto opts = options();
  opts.env["KESTAVION_SHELL_PORT"] = std::to_string(ntohs(addr.sin_port));
  ProgramProcess program(std::move(opts), dir.path(), "busy");
  EXPECT_EQ(program.wait_exit(), 1);
  EXPECT_EQ(program.err().rfind("Error: the window shell could not be built: ", 0), 0u) << program.err();
  // The way out is named.
  EXPECT_NE(program.err().find("set KESTAVION_SHELL_PORT to a free port, or 0 for any"), std::string::npos)
      << program.err();
  ::close(holder);
}

TEST_F(StartupE2E, WithoutADataFolderThePersonaStepEndsIt) {
  const auto work = dir.path() / "arbeit";
  std::filesystem::create_directories(work);
  auto opts = options();
  for (const char* v : {"KESTAVION_DATA_DIR", "APPDATA", "XDG_DATA_HOME", "HOME"}) opts.env[v] = std::nullopt;
  opts.cwd = work;
  ProgramProcess program(std::move(opts), dir.path(), "nodata");
  EXPECT_EQ(program.wait_exit(), 1);
  EXPECT_EQ(program.err(), "APPDATA nicht gesetzt - Personas-Verzeichnis nicht auffindbar\n");
  EXPECT_TRUE(std::filesystem::is_empty(work));
}

}  // namespace
