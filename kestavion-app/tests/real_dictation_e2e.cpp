// Whole dictations through the real program on the real desktop: a private Xvfb with openbox, a
// private PulseAudio server whose default source hears what plays into it, and an ordinary X client
// of our own with the keyboard focus. The dictation chord Ctrl + Win is pressed through XTest,
// spoken German plays into the server while it is held, the fake API server answers; the text
// arrives in the client: typed three times in a row (umlauts and an emoji on a US keyboard map),
// then pasted, with the clipboard's earlier text back afterwards, into the window that had the
// focus at the press although another one came forward while the chord was held. Paste-last with
// its chord held the way hands hold it pastes once, exactly with Ctrl+V; the program ends with the
// key codes it borrowed given back. And when its X server goes away, the program ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "kestavion_testing/audio_fixtures.hpp"
#include "kestavion_testing/fake_api_server.hpp"
#include "kestavion_testing/fake_personas.hpp"
#include "kestavion_testing/real_desktop.hpp"
#include "program_process.hpp"

using namespace app_e2e;
using kestavion_testing::FakeApiServer;
using kestavion_testing::real_desktop::PulseServer;
using kestavion_testing::real_desktop::run;
using kestavion_testing::real_desktop::TestWindow;
using kestavion_testing::real_desktop::unused_key_codes;
using shell_test::secret_of;
using shell_test::WsClient;

namespace {

const bool kOnPrivateDisplay = kestavion_testing::real_desktop::rerun_on_private_display();

constexpr const char* kTyped = "Schöne Grüße aus Köln 😀";
constexpr const char* kPasted = "Äpfel und Birnen, eingefügt.";
constexpr const char* kEarlierClipboard = "Vorher kopiert: Maß";
constexpr const char* kKey = "kv-test-key-0123";

std::string clipboard_text() { return run({"xclip", "-o", "-selection", "clipboard"}).out; }

TEST(RealDictationE2E, TypedThreeTimesThenPastedIntoAnXClient) {
  ASSERT_TRUE(kOnPrivateDisplay) << "no private X display (scripts/with-xvfb.sh)";
  kestavion_testing::TempDir dir("kv-real-e2e");
  const auto control = dir.path() / "ctl.sock";
  PulseServer pulse(dir.path());
  ASSERT_TRUE(pulse.ready());

  // Two personas without rewriting: "standard" types, "roh" pastes.
  FakeApiServer api;
  nlohmann::ordered_json personas = nlohmann::ordered_json::array();
  personas.push_back(kestavion_testing::persona_entry(
      "standard", kestavion_testing::persona_config("standard", "Tippen", false, "sendinput")));
  personas.push_back(kestavion_testing::persona_entry(
      "roh", kestavion_testing::persona_config("roh", "Einfügen", false, "clipboard")));
  kestavion_testing::serve_personas(api, {"\"real-v1\"", personas});
  api.set_default("POST", FakeApiServer::kTranscriptions, FakeApiServer::transcription(kTyped));
  const auto wav = kestavion_testing::audio::speech_wav(
      {.text = "Schöne Grüße aus Köln", .lead_silence_s = 0.3, .trail_silence_s = 0.6});
  ASSERT_TRUE(wav) << wav.error();

  const auto unused = unused_key_codes();
  auto notes = TestWindow::open(dir.path(), "Notizen");
  ASSERT_TRUE(notes);
  // The account key is in the Secret Service before the start (as the login page leaves it), so the
  // program loads the server's personas.
  const auto data = dir.path() / "Kestavion";
  const std::string store_key =
      std::string("printf %s '") + kKey +
      "' | secret-tool store --label=Kestavion xdg:schema de.tuvamo.kestavion application de.tuvamo.kestavion "
      "data-folder '" + data.string() + "' && exec \"$0\"";
  ProgramProcess program({.env = {{"KESTAVION_DATA_DIR", data.string()},
                                  {"KESTAVION_TEST_CONTROL", control.string()},
                                  {"KESTAVION_DESKTOP", "real"},
                                  {"DISPLAY", std::getenv("DISPLAY")},
                                  {"PULSE_SERVER", pulse.address()},
                                  {"KESTAVION_API_URL", api.base_url()},
                                  {"KESTAVION_PROXY_URL", api.proxy_url()}},
                          .wrapper = {"bash", KV_SOURCE_DIR "/scripts/with-keyring.sh", "bash", "-c", store_key}},
                         dir.path(), "program");
  ASSERT_TRUE(wait_ready(program, control)) << program.out() << program.err();
  EXPECT_NE(program.out().find("desktop=real audio=real"), std::string::npos) << program.out();

  ControlClient ctl(control);
  const auto port = ctl.value(Json{{"op", "state"}})["port"].get<std::uint16_t>();
  WsClient main(port);
  ASSERT_EQ(main.hello(secret_of(ctl.value(Json{{"op", "page_url"}, {"label", "main"}})["url"].get<std::string>())), "main");

  // Hold the chord, speak into the server, let go; the text must arrive whole.
  std::string expected;
  auto dictate = [&](std::string_view transcript, const std::function<void()>& while_held) {
    ASSERT_TRUE(notes->activate());
    ASSERT_EQ(run({"xdotool", "keydown", "ctrl+super"}).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return pulse.recording_streams() == 1; })) << program.out();
    if (while_held) while_held();
    ASSERT_TRUE(pulse.play(*wav));
    ASSERT_EQ(run({"xdotool", "keyup", "ctrl+super"}).exit_code, 0);
    expected += std::string(transcript) + " ";  // a space after the text, for the next dictation
    EXPECT_TRUE(eventually([&] { return notes->received() == expected; }, 60s))
        << "received: " << notes->received() << "\n" << program.out();
    EXPECT_TRUE(eventually([&] { return pulse.recording_streams() == 0; }));
  };
  for (int round = 0; round < 3; ++round) dictate(kTyped, {});
  EXPECT_NE(program.out().find("mode=SendInput"), std::string::npos) << program.out();
  // The foreground application was seen as the client's executable.
  EXPECT_NE(program.out().find("exe=kestavion-x11-test-window"), std::string::npos);

  // Pasting: the clipboard holds another program's text before and after.
  ASSERT_EQ(run({"sh", "-c", std::string("printf '") + kEarlierClipboard + "' | xclip -i -selection clipboard"}).exit_code, 0);
  auto styles = main.invoke(1, "get_app_styles")["value"];
  styles["default"] = "roh";
  const auto set = main.invoke(2, "set_app_styles", {{"styles", styles}});
  ASSERT_EQ(set["ok"], true) << set.dump();
  api.set_default("POST", FakeApiServer::kTranscriptions, FakeApiServer::transcription(kPasted));
  std::unique_ptr<TestWindow> other;
  dictate(kPasted, [&] { other = TestWindow::open(dir.path(), "Andere Notizen"); });
  ASSERT_TRUE(other);
  EXPECT_EQ(other->received(), "");
  EXPECT_NE(program.out().find("mode=Clipboard"), std::string::npos) << program.out();
  EXPECT_TRUE(eventually([&] { return clipboard_text() == kEarlierClipboard; })) << clipboard_text();
  EXPECT_EQ(api.requests_to(FakeApiServer::kTranscriptions).size(), 4u);

  // Paste-last (Ctrl + Alt + V) held a moment, then longer than a paste takes: the text comes once
  // each time, pasted with Ctrl+V alone once the keys are up (never as Ctrl+Alt+V, which is the
  // program's own chord).
  for (const auto held : {200ms, 600ms}) {
    ASSERT_TRUE(notes->activate());
    ASSERT_EQ(run({"xdotool", "keydown", "ctrl+alt+v"}).exit_code, 0);
    std::this_thread::sleep_for(held);
    ASSERT_EQ(run({"xdotool", "keyup", "ctrl+alt+v"}).exit_code, 0);
    expected += std::string(kPasted) + " ";
    EXPECT_TRUE(eventually([&] { return notes->received() == expected; }, 20s))
        << held.count() << " ms, received: " << notes->received() << "\n" << program.out();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(notes->received(), expected) << held.count() << " ms";
  }

  // Typed once more (Ä borrows a key code) and quit right away: the key map is whole again.
  const auto typing = main.invoke(3, "set_active_persona", {{"id", "standard"}});
  ASSERT_EQ(typing["ok"], true) << typing.dump();
  ASSERT_EQ(run({"xdotool", "key", "ctrl+alt+v"}).exit_code, 0);
  expected += std::string(kPasted) + " ";
  EXPECT_TRUE(eventually([&] { return notes->received() == expected; }, 20s)) << notes->received();
  EXPECT_LT(unused_key_codes().size(), unused.size());
  ctl.value(Json{{"op", "tray_menu"}, {"id", "quit"}});
  EXPECT_EQ(program.wait_exit(), 0);
  EXPECT_EQ(unused_key_codes(), unused);
}

// The X server goes away under the running program, with and without its windows on that display:
// it ends (exit code 1, not a quit of the user's) and says so once.
TEST(RealDictationE2E, TheProgramEndsWhenItsXServerGoesAway) {
  ASSERT_TRUE(kOnPrivateDisplay) << "no private X display (scripts/with-xvfb.sh)";
  for (const std::string windows : {"none", "native"}) {
    kestavion_testing::TempDir dir("kv-real-lost");
    // A display of its own, which the test ends.
    const auto display_file = dir.path() / "display";
    kestavion_testing::real_desktop::Child server(
        {"sh", "-c",
         "exec Xvfb -displayfd 3 -screen 0 1280x720x24 +extension GLX +extension RANDR -nolisten tcp -noreset 3>'" +
             display_file.string() + "'"},
        {}, dir.path() / "xvfb.log");
    std::string number;
    ASSERT_TRUE(eventually([&] {
      std::ifstream(display_file) >> number;
      return !number.empty();
    }));
    const auto control = dir.path() / "ctl.sock";
    ProgramProcess program({.env = {{"KESTAVION_DATA_DIR", (dir.path() / "Kestavion").string()},
                                    {"KESTAVION_TEST_CONTROL", control.string()},
                                    {"KESTAVION_DESKTOP", "real"},
                                    {"KESTAVION_WINDOWS", windows},
                                    {"DISPLAY", ":" + number},
                                    {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                    {"PULSE_SERVER", "unix:" + (dir.path() / "no-sound-server").string()}}},
                           dir.path(), "program-" + windows);
    ASSERT_TRUE(wait_ready(program, control)) << program.out() << program.err();
    if (windows == "native") {
      ASSERT_TRUE(eventually([&] { return program.out().find("windows shown on the desktop") != std::string::npos; }, 60s))
          << program.out();
    }
    ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);

    EXPECT_EQ(program.wait_exit(30s), 1) << windows << "\n" << program.out() << program.err();
    EXPECT_EQ(occurrences(program.out(), "the connection to the X server is lost"), 1) << windows << "\n" << program.out();
    EXPECT_EQ(program.err().find("Fatal IO error"), std::string::npos) << program.err();
  }
}

}  // namespace
