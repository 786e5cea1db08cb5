// One whole dictation through the real program: logged in through the pages' commands (the key in
// a throw-away Secret Service), the dictation chord held on the virtual desktop while spoken German
// plays into the virtual microphone, the overlay shown and hidden as the states pass, the
// "pipeline-state" and "audio-level" events at the overlay page, the transcript typed into the
// window that had the focus, and the speech-to-text request at the loopback fake server.
#include <gtest/gtest.h>

#include "kestavion_testing/audio_fixtures.hpp"
#include "kestavion_testing/fake_api_server.hpp"
#include "program_process.hpp"

using namespace app_e2e;
using kestavion_testing::FakeApiServer;
using shell_test::secret_of;
using shell_test::WsClient;

namespace {

constexpr const char* kSentence = "Hallo, das ist ein kurzer Test der Spracherkennung.";
constexpr const char* kKey = "kv-test-key-0123";
constexpr unsigned kCtrl = 0x11;
constexpr unsigned kLeftWin = 0x5B;

TEST(DictationE2E, ChordMicrophoneOverlayEventsAndTheTypedText) {
  kestavion_testing::TempDir dir("kv-dict-e2e");
  const auto control = dir.path() / "ctl.sock";
  FakeApiServer api;
  api.set_default("POST", FakeApiServer::kTranscriptions, FakeApiServer::transcription(kSentence));
  const auto wav = kestavion_testing::audio::speech_wav({.text = kSentence, .lead_silence_s = 0.3, .trail_silence_s = 0.5});
  ASSERT_TRUE(wav) << wav.error();
  const auto clip = kestavion_testing::audio::speech_clip({.text = kSentence, .lead_silence_s = 0.3, .trail_silence_s = 0.5});
  ASSERT_TRUE(clip);

  ProgramProcess program({.env = {{"KESTAVION_DATA_DIR", (dir.path() / "Kestavion").string()},
                                  {"KESTAVION_TEST_CONTROL", control.string()},
                                  {"KESTAVION_API_URL", api.base_url()},
                                  {"KESTAVION_PROXY_URL", api.proxy_url()}},
                          .wrapper = {"bash", KV_SOURCE_DIR "/scripts/with-keyring.sh"}},
                         dir.path(), "program");
  ASSERT_TRUE(wait_ready(program, control)) << program.out() << program.err();
  ControlClient ctl(control);
  const auto port = ctl.value(Json{{"op", "state"}})["port"].get<std::uint16_t>();
  auto page = [&](const std::string& label) {
    auto ws = std::make_unique<WsClient>(port);
    EXPECT_EQ(ws->hello(secret_of(ctl.value(Json{{"op", "page_url"}, {"label", label}})["url"].get<std::string>())), label);
    return ws;
  };

  // The login page's road: store the key, then make the speech-to-text client with it.
  auto main = page("main");
  EXPECT_EQ(main->invoke(1, "set_kestavion_api_key", {{"key", kKey}}), (Json{{"t", "reply"}, {"id", 1}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(main->invoke(2, "refresh_voxtral")["value"], nullptr);
  EXPECT_EQ(main->invoke(3, "voxtral_status")["value"]["ready"], true);
  EXPECT_EQ(main->invoke(4, "get_kestavion_api_key")["value"], kKey);

  auto overlay = page("overlay");
  overlay->shell(1, "event", "listen", {{"event", "pipeline-state"}});
  overlay->shell(2, "event", "listen", {{"event", "audio-level"}});

  const auto mic = ctl.value(Json{{"op", "mic_add"}, {"name", "Mikrofon (Test)"}, {"source", {{"wav", wav->string()}}},
                                  {"sample_rate", clip->sample_rate}, {"channels", clip->channels}, {"format", "i16"},
                                  {"pacing", "realtime"}, {"default", true}})["id"];
  const auto target = ctl.value(Json{{"op", "desktop_open_window"}, {"title", "Unbenannt - Editor"},
                                     {"image_path", "C:\\Windows\\notepad.exe"}})["hwnd"];
  auto overlay_visible = [&] {
    const auto state = ctl.value(Json{{"op", "state"}});
    for (const auto& w : state["windows"]) {
      if (w["label"] == "overlay") return w["visible"].get<bool>();
    }
    return false;
  };

  ctl.value(Json{{"op", "desktop_chord"}, {"action", "press"}, {"vks", {kCtrl, kLeftWin}}});
  ASSERT_TRUE(eventually(overlay_visible));
  // Held until the whole clip has played into the stream.
  ASSERT_TRUE(eventually([&] {
    return ctl.value(Json{{"op", "mic_status"}, {"id", mic}})["frames"].get<std::size_t>() >= clip->frames();
  }, 60s));
  ctl.value(Json{{"op", "desktop_chord"}, {"action", "release"}, {"vks", {kCtrl, kLeftWin}}});

  std::string typed;
  ASSERT_TRUE(eventually([&] {
    typed = ctl.value(Json{{"op", "desktop_received"}, {"hwnd", target}})["text"].get<std::string>();
    return typed == std::string(kSentence) + " ";  // a space after the text, for the next dictation
  }, 60s)) << typed << "\n" << program.out();
  ASSERT_TRUE(eventually([&] { return !overlay_visible(); }));

  // The overlay page saw the states in order and the levels while recording.
  std::vector<std::string> states;
  double spoken_s = 0;
  std::size_t levels = 0;
  bool a_level_above_zero = false;
  while (states.empty() || states.back() != "idle") {
    auto e = overlay->next_event();
    ASSERT_TRUE(e) << "events ended after " << states.size() << " states";
    if ((*e)["event"] == "pipeline-state") {
      states.push_back((*e)["payload"]["state"]);
      spoken_s = std::max(spoken_s, (*e)["payload"]["audio_duration_s"].get<double>());
    }
    if ((*e)["event"] == "audio-level") {
      ++levels;
      const auto& level = (*e)["payload"]["level"];
      if (level.is_number() && level.get<double>() > 0) a_level_above_zero = true;
    }
  }
  // Transcribing comes twice: at the release, and with the speech's length once it is trimmed.
  EXPECT_EQ(states, (std::vector<std::string>{"recording", "transcribing", "transcribing", "injecting", "idle"}));
  EXPECT_GT(spoken_s, 1.0);
  EXPECT_GT(levels, 10u);
  EXPECT_TRUE(a_level_above_zero);

  const auto requests = api.requests_to(FakeApiServer::kTranscriptions);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(requests[0].parts_named("file").at(0).filename, "audio.wav");

  ctl.value(Json{{"op", "tray_menu"}, {"id", "quit"}});
  EXPECT_EQ(program.wait_exit(), 0);
}

}  // namespace
