// End-to-end dictations in one process: hotkey chord on the virtual desktop, real German speech on
// a virtual microphone, the real voice-activity filter, the fake API server, the data folder.
#include "pipeline_harness.hpp"

#include "kestavion_audio/capture.hpp"
#include "kestavion_audio/resample.hpp"
#include "kestavion_audio/silence_trim.hpp"
#include "kestavion_audio/vad.hpp"
#include "kestavion_audio/wav.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_base/strict_json.hpp"
#include "kestavion_core/pipeline_prewarm.hpp"
#include "kestavion_dictionary/replace.hpp"
#include "kestavion_platform/audio_host_wav.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace kestavion_core::testing {
namespace {

constexpr std::string_view kTranscript = "Hallo kesta vion, bitte grußformel";
constexpr std::string_view kCorrected = "Hallo Kestavion, bitte Viele Grüße\nAnna 😊";

std::uint32_t le32(const std::string& s, size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
std::uint16_t le16(const std::string& s, size_t at) {
  std::uint16_t v = 0;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

TEST(PipelineEndToEnd, DictationIsTranscribedCorrectedRewrittenAndInjected) {
  PipelineHarness h({.pacing = drv::Pacing::RealTime, .stt_client_at_start = true});
  // Outlook is an e-mail program: the e-mail persona (which rewrites) takes over.
  h.server().set_default("POST", FakeApiServer::kTranscriptions, FakeApiServer::transcription(kTranscript));
  h.server().set_default("POST", FakeApiServer::kChatCompletions,
                         FakeApiServer::chat_completion("Hallo Kestavion,\n\nviele Grüße\nAnna 😊"));
  kestavion_base::log::ScopedCapture logs;
  h.start();
  h.dictate();
  ASSERT_TRUE(h.wait_state("idle", 60s)) << ::testing::PrintToString(h.states());

  // What was said and what it became reach the log only at DEBUG; INFO and up carry lengths.
  bool text_at_debug = false;
  for (const auto& r : logs.records()) {
    if (r.message == "transcription done") {
      EXPECT_EQ(r.field("text_len"), std::to_string(kTranscript.size()));
    }
    if (r.message == "transcription text") text_at_debug = r.level == kestavion_base::log::Level::Debug;
    if (r.level < kestavion_base::log::Level::Info) continue;
    for (std::string_view said : {"kesta vion", "grußformel", "Grüße", "Anna"}) {
      EXPECT_EQ(r.message.find(said), std::string::npos) << r.message;
      for (const auto& f : r.fields) EXPECT_EQ(f.value.find(said), std::string::npos) << r.message << " " << f.name;
    }
  }
  EXPECT_TRUE(text_at_debug);

  EXPECT_EQ(h.states(), (std::vector<std::string>{"recording", "transcribing", "transcribing", "rewriting",
                                                  "injecting", "idle"}));
  const auto& ev = h.events();
  EXPECT_EQ(ev[0].persona_id, "email-de");
  EXPECT_EQ(ev[0].detected_category, "email");
  EXPECT_EQ(ev[0].detected_exe, "outlook.exe");
  EXPECT_EQ(ev[0].rewrite_provider, "mistral");
  EXPECT_EQ(ev[1].audio_duration_s, 0.0);
  EXPECT_GT(ev[2].audio_duration_s, 0.4);
  EXPECT_LT(ev[2].audio_duration_s, 6.0);  // the surrounding silence is gone

  // Levels: non-zero while speaking, then one 0.0 at the release.
  const auto levels = h.levels();
  ASSERT_FALSE(levels.empty());
  EXPECT_GT(*std::max_element(levels.begin(), levels.end()), 0.01f);
  EXPECT_EQ(levels.back(), 0.0f);

  // The rewritten text reached the window noted at the press.
  EXPECT_EQ(h.received(), "Hallo Kestavion,\n\nviele Grüße\nAnna 😊 ");

  // The press made the speech-to-text connection ready with the account status request (again
  // each time the fake closed it, idle for a second, while the key was held).
  const auto all = h.server().requests();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].method + " " + all[0].path, "GET /account/me");
  EXPECT_EQ(all[0].header("Authorization"), "Bearer sk-test-key");
  EXPECT_GE(h.server().count("/account/me"), 1u);

  // What the speech-to-text request carried.
  auto stt = h.server().requests_to(FakeApiServer::kTranscriptions);
  ASSERT_EQ(stt.size(), 1u);
  EXPECT_EQ(stt[0].header("Authorization"), "Bearer sk-test-key");
  ASSERT_GE(stt[0].parts.size(), 3u);
  EXPECT_EQ(stt[0].parts[0].name, "model");
  EXPECT_EQ(stt[0].parts[1].name, "file");
  EXPECT_EQ(stt[0].parts[1].filename, "audio.wav");
  EXPECT_EQ(stt[0].parts[2].name, "context_bias");  // the built-in personas leave the language to the service
  const std::string& wav = stt[0].parts[1].data;
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(le16(wav, 22), 1);       // mono
  EXPECT_EQ(le32(wav, 24), 16000u);  // 16 kHz
  {
    // The file is that of the whole microphone recording prepared at once: resampled, filtered,
    // trimmed and encoded.
    namespace audio = kestavion_audio;
    const auto played = kestavion_platform::audio::read_wav(
        kestavion_testing::audio::speech_wav(kestavion_testing::audio::MicrophoneOptions{}.speech).value());
    ASSERT_TRUE(played) << played.error();
    std::vector<float> samples;  // as the capture converts the microphone's 16-bit samples
    for (const int16_t v : std::get<std::vector<int16_t>>(played->samples)) samples.push_back(audio::sample_to_float(v));
    const auto captured = audio::resample_to_16k_mono({std::move(samples), played->sample_rate, played->channels});
    const auto trimmed = audio::trim_silence(audio::filter_speech_vad(captured.value()).value());
    EXPECT_TRUE(wav == audio::encode_wav(trimmed.value().samples));
  }
  std::vector<std::string> hints;
  for (const auto& p : stt[0].parts_named("context_bias")) hints.push_back(p.data);
  EXPECT_NE(std::find(hints.begin(), hints.end(), "Kestavion"), hints.end());

  // The chat request got the corrected text (dictionary and snippet applied).
  auto chat = h.server().requests_to(FakeApiServer::kChatCompletions);
  ASSERT_EQ(chat.size(), 1u);
  const auto body = chat[0].json();
  ASSERT_TRUE(body);
  EXPECT_NE((*body)["messages"].back()["content"].get<std::string>().find(kCorrected), std::string::npos);

  // Records and the saved hit.
  const auto history = read_lines(h.dir() / "history.jsonl");
  ASSERT_EQ(history.size(), 1u);
  const auto hist = nlohmann::json::parse(history[0]);
  EXPECT_EQ(hist["raw_text"], kCorrected);
  EXPECT_EQ(hist["profile_id"], "email-de");
  EXPECT_EQ(read_lines(h.dir() / "stats.jsonl").size(), 1u);
  const auto diag = read_lines(h.dir() / "diagnostics.jsonl");
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(diag[0])["app_category"], "email");
  const auto dict = nlohmann::json::parse(read_file(h.dir() / "dictionary.json"));
  EXPECT_EQ(dict[0]["hit_count"], 1);
  const auto snips = nlohmann::json::parse(read_file(h.dir() / "text_snippets.json"));
  EXPECT_EQ(snips[0]["hit_count"], 1);
}

TEST(PipelineEndToEnd, EditorUsesRawPersonaWithoutRewriteAndPasteLastRepeats) {
  PipelineHarness h({.target_image = "C:\\Windows\\System32\\notepad.exe"});
  h.server().set_default("POST", FakeApiServer::kTranscriptions, FakeApiServer::transcription(kTranscript));
  h.start();
  h.dictate();
  ASSERT_TRUE(h.wait_state("idle", 60s));
  EXPECT_EQ(h.states(), (std::vector<std::string>{"recording", "transcribing", "transcribing", "injecting", "idle"}));
  EXPECT_EQ(h.events()[0].persona_id, "roh");
  EXPECT_EQ(h.server().count(FakeApiServer::kChatCompletions), 0u);
  const std::string expected = std::string(kCorrected) + " ";
  EXPECT_EQ(h.received(), expected);

  const auto hist = nlohmann::json::parse(read_lines(h.dir() / "history.jsonl").at(0));
  EXPECT_EQ(hist["rewritten_text"], "");

  // Paste-last inserts the same text again into the window that has the focus.
  h.send(HotkeyEvent::PasteLast);
  EXPECT_TRUE(h.wait_received(expected + expected, 10s)) << h.received();
}

// A refused injection shows the user a sentence (the log keeps SendInput's count); the text stays
// for paste-last, whose own refusal is shown the same way.
TEST(PipelineEndToEnd, ARefusedInjectionIsShownAsASentenceAndPasteLastOffersTheText) {
  PipelineHarness h({.target_image = "C:\\Windows\\System32\\notepad.exe"});
  h.server().set_default("POST", FakeApiServer::kTranscriptions, FakeApiServer::transcription(kTranscript));
  h.start();
  vd::limit_send_input(0, 1, kestavion_platform::win32::ERROR_TIMEOUT);  // keys still held
  h.dictate();
  ASSERT_TRUE(h.wait_state("error", 60s));
  EXPECT_EQ(h.events().back().error_message, "Nicht eingefügt: Taste gehalten.");
  EXPECT_EQ(h.received(), "");

  const std::string expected = std::string(kCorrected) + " ";
  h.send(HotkeyEvent::PasteLast);
  EXPECT_TRUE(h.wait_received(expected, 10s)) << h.received();

  vd::limit_send_input(0, 1, kestavion_platform::win32::ERROR_NOT_SUPPORTED);
  h.send(HotkeyEvent::PasteLast);
  ASSERT_TRUE(h.wait_state("error", 10s));
  EXPECT_EQ(h.events().back().error_message, "Nicht eingefügt: Zeichen unbekannt.");
  EXPECT_EQ(h.received(), expected);
}

// The hit counts are saved after the injection and off the dictation thread: with the dictionary
// locked by someone else from the transcription on, the text still reaches the window; the
// dictation only reports idle once the counts are saved.
TEST(PipelineEndToEnd, HitCountsAreSavedAfterTheInjectionWithoutHoldingItUp) {
  PipelineHarness h({.target_image = "C:\\Windows\\System32\\notepad.exe"});
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder;
  h.server().set_handler("POST", FakeApiServer::kTranscriptions, [&](const auto&) {
    holder = std::thread([&, dictionary = h.cells().dictionary] {
      dictionary.write([&](kestavion_dictionary::LocalJsonDictionary&) {
        std::unique_lock lock(m);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      });
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return held; });
    return FakeApiServer::transcription(kTranscript);
  });
  h.start();
  h.dictate();
  EXPECT_TRUE(h.wait_received(std::string(kCorrected) + " ", 60s)) << h.received();
  EXPECT_FALSE(h.wait_state("idle", 300ms));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(h.wait_state("idle", 10s)) << ::testing::PrintToString(h.states());
  if (holder.joinable()) holder.join();
  EXPECT_EQ(nlohmann::json::parse(read_file(h.dir() / "dictionary.json"))[0]["hit_count"], 1);
  EXPECT_EQ(nlohmann::json::parse(read_file(h.dir() / "text_snippets.json"))[0]["hit_count"], 1);
}

// After the start-up's prewarm the first dictation loads nothing: no model session, no resampler
// table, no pattern is made during it.
TEST(PipelineEndToEnd, ADictationAfterThePrewarmLoadsNothing) {
  PipelineHarness h({.target_image = "C:\\Windows\\System32\\notepad.exe"});
  h.server().set_default("POST", FakeApiServer::kTranscriptions, FakeApiServer::transcription(kTranscript));
  h.start();
  start_prewarm(h.cells(), h.snippets()).join();
  EXPECT_EQ(kestavion_audio::vad_sessions_created(), 1u);
  const auto tables = kestavion_audio::resampler_tables_built();
  const auto patterns = kestavion_dictionary::replace::patterns_compiled();
  EXPECT_GT(tables, 0u);
  EXPECT_GT(patterns, 0u);

  h.dictate();
  ASSERT_TRUE(h.wait_state("idle", 60s)) << ::testing::PrintToString(h.states());
  EXPECT_EQ(h.received(), std::string(kCorrected) + " ");
  EXPECT_EQ(kestavion_audio::vad_sessions_created(), 1u);
  EXPECT_EQ(kestavion_audio::resampler_tables_built(), tables);
  EXPECT_EQ(kestavion_dictionary::replace::patterns_compiled(), patterns);
}

TEST(PipelineEndToEnd, TranslationModeTranslatesWithRawPersonaAndKeepsDetectionUntouched) {
  // The raw persona does not rewrite; with a stored key the translation still runs.
  PipelineHarness h({.persona = "roh", .translate = true});
  h.server().set_default("POST", FakeApiServer::kTranscriptions, FakeApiServer::transcription("Guten Morgen zusammen"));
  h.server().set_default("POST", FakeApiServer::kChatCompletions, FakeApiServer::chat_completion("Good morning, everyone"));
  h.start();
  h.dictate();
  ASSERT_TRUE(h.wait_state("idle", 60s)) << ::testing::PrintToString(h.states());
  EXPECT_EQ(h.states(), (std::vector<std::string>{"recording", "transcribing", "transcribing", "rewriting",
                                                  "injecting", "idle"}));
  const auto& first = h.events()[0];
  EXPECT_EQ(first.persona_id, "roh");  // no style switch in translation mode
  EXPECT_FALSE(first.rewrite_enabled);
  EXPECT_EQ(first.detected_category, std::nullopt);  // no detection ran
  EXPECT_EQ(h.received(), "Good morning, everyone ");

  auto chat = h.server().requests_to(FakeApiServer::kChatCompletions);
  ASSERT_EQ(chat.size(), 1u);
  const auto body = *chat[0].json();
  EXPECT_EQ(body["model"], "mistral-small-latest");
  EXPECT_EQ(body["max_tokens"], 1500);
  EXPECT_EQ(body["messages"].back()["content"], "Eingabe:\nGuten Morgen zusammen\n\nUebersetzung:\n");

  const auto hist = nlohmann::json::parse(read_lines(h.dir() / "history.jsonl").at(0));
  EXPECT_EQ(hist["rewritten_text"], "");  // the persona's own flag is off
  EXPECT_EQ(nlohmann::json::parse(read_lines(h.dir() / "diagnostics.jsonl").at(0))["rewrite_active"], true);
}

// The settings of the press hold for the whole dictation: translation turned off while the key is
// held applies from the next dictation on, as a style chosen at the press does.
TEST(PipelineEndToEnd, TranslationFollowsTheSettingsOfThePress) {
  PipelineHarness h({.persona = "roh", .translate = true});
  h.server().set_default("POST", FakeApiServer::kTranscriptions, FakeApiServer::transcription("Guten Morgen zusammen"));
  h.server().set_default("POST", FakeApiServer::kChatCompletions, FakeApiServer::chat_completion("Good morning, everyone"));
  h.start();
  h.dictate([] {
    EXPECT_TRUE(config::update_config([](config::AppConfig& c) { c.translate.enabled = false; }).has_value());
  });
  ASSERT_TRUE(h.wait_state("idle", 60s)) << ::testing::PrintToString(h.states());
  EXPECT_EQ(h.received(), "Good morning, everyone ");
  EXPECT_EQ(h.server().requests_to(FakeApiServer::kChatCompletions).size(), 1u);
}

struct FailureCase {
  const char* name;
  HarnessOptions options;
  std::vector<Reply> stt_replies;
  std::optional<Reply> chat;
  std::vector<std::string> states;
  std::string error_message;  // of the last state, when it is error
  size_t stt_requests;
  std::string received;  // what the window got
};

// Shown in test listings in place of the case's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PipelineFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PipelineFailures, EndsAsExpected) {
  const FailureCase& c = GetParam();
  PipelineHarness h(c.options);
  h.server().script("POST", FakeApiServer::kTranscriptions, c.stt_replies);
  if (c.chat) h.server().set_default("POST", FakeApiServer::kChatCompletions, *c.chat);
  h.start();
  h.dictate();
  const std::string last = c.states.back();
  ASSERT_TRUE(h.wait_state(last, 60s)) << ::testing::PrintToString(h.states());
  EXPECT_EQ(h.states(), c.states);
  EXPECT_EQ(h.events().back().error_message, c.error_message);
  EXPECT_EQ(h.server().count(FakeApiServer::kTranscriptions), c.stt_requests);
  EXPECT_EQ(h.received(), c.received);
}

const std::vector<std::string> kErrorAfterRequest = {"recording", "transcribing", "transcribing", "error"};
const std::string kNetworkText = "Netzwerk-Aussetzer. Versuche es gleich nochmal.";

INSTANTIATE_TEST_SUITE_P(
    Table, PipelineFailures,
    ::testing::Values(
        FailureCase{"ErrorStatus", {}, {Reply::text(500, "upstream down")}, {}, kErrorAfterRequest, kNetworkText, 1, ""},
        FailureCase{"DroppedTwiceRetriedOnce",
                    {},
                    {Reply::close_connection(), Reply::close_connection()},
                    {},
                    kErrorAfterRequest,
                    kNetworkText,
                    2,
                    ""},
        FailureCase{"DroppedOnceThenAnswered",
                    {},
                    {Reply::close_connection(), FakeApiServer::transcription("Alles klar")},
                    FakeApiServer::chat_completion("Alles klar."),
                    {"recording", "transcribing", "transcribing", "rewriting", "injecting", "idle"},
                    "",
                    2,
                    "Alles klar. "},
        FailureCase{"SilenceOnlySendsNothing",
                    {.speech = false},
                    {},
                    {},
                    {"recording", "transcribing", "idle"},
                    "",
                    0,
                    ""},
        FailureCase{"NoApiKey",
                    {.api_key = false},
                    {},
                    {},
                    kErrorAfterRequest,
                    "Verbindung zum Kestavion-Server steht noch nicht. Kurz warten und erneut diktieren.",
                    0,
                    ""},
        FailureCase{"RejectedModelAnswerInjectsRawText",
                    {},
                    {FakeApiServer::transcription("Termin morgen um neun")},
                    FakeApiServer::chat_completion(
                        "## Antwort\n\n**Termin:** morgen\n\n- um neun\n- im Büro\n\n---\n\n**Hinweis:** gern!"),
                    {"recording", "transcribing", "transcribing", "rewriting", "injecting", "idle"},
                    "",
                    1,
                    "Termin morgen um neun "},
        FailureCase{"HallucinationEndsInIdle",
                    {},
                    {FakeApiServer::transcription("Vielen Dank fürs Zuschauen!")},
                    {},
                    {"recording", "transcribing", "transcribing", "idle"},
                    "",
                    1,
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestavion_core::testing
