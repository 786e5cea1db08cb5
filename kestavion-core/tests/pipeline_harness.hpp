/*
 * Sets up everything a dictation touches, runs it through the real pipeline loop and lets a test
 * watch the results. The constructor prepares the environment, settings, data files, window and
 * microphone; start() opens those files and launches two threads. The forwarder moves hotkey
 * events into a channel, and the pipeline loop consumes that channel and publishes states and
 * levels on two broadcasts. Tests prepare the server's answers, call start(), then dictate(), then
 * wait. Published states reach events_ only inside wait_state, so states() and events() show no
 * more than the waits have collected.
 */
#pragma once
// A whole dictation set-up in one process: a data folder with settings, dictionary and snippets,
// an account key in an in-memory credential store, the fake API server as proxy and API server,
// a virtual microphone, a target window of a known program, and the pipeline thread fed by the
// real push-to-talk hotkey thread (Ctrl + Win) of the virtual desktop.
#include "kestavion_base/utf.hpp"
#include "kestavion_core/config.hpp"
#include "kestavion_core/persona_runtime.hpp"
#include "kestavion_core/pipeline.hpp"
#include "kestavion_core/usage_reporter.hpp"
#include "kestavion_dictionary/local.hpp"
#include "kestavion_hotkey/win.hpp"
#include "kestavion_persona/builtins.hpp"
#include "kestavion_platform/audio_host_driver.hpp"
#include "kestavion_platform/credentials.hpp"
#include "kestavion_platform/env.hpp"
#include "kestavion_platform/virtual_desktop.hpp"
#include "kestavion_snippets/local.hpp"
#include "kestavion_testing/audio_fixtures.hpp"
#include "kestavion_testing/fake_api_server.hpp"
#include "kestavion_testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

namespace kestavion_core::testing {

namespace vd = kestavion_platform::virtual_desktop;
namespace drv = kestavion_platform::audio::driver;
namespace win32 = kestavion_platform::win32;
namespace credentials = kestavion_platform::credentials;
using kestavion_testing::FakeApiServer;
using kestavion_testing::Reply;
using namespace std::chrono_literals;

using kestavion_testing::read_file;

// Blank lines are dropped, so the size of the result is the number of records in a .jsonl file,
// and an empty file gives none.
inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Tests fill this with designated initialisers, which must follow the order of declaration; moving
// a field can break their calls.
struct HarnessOptions {
  bool api_key = true;
  // The program decides which persona takes over: with outlook.exe the tests expect category
  // "email" and persona "email-de", with notepad.exe persona "roh", although "standard" is active
  // at the start.
  std::string target_image = "C:\\Program Files\\Microsoft Office\\root\\Office16\\OUTLOOK.EXE";
  bool speech = true;                       // false: a microphone that plays silence
  drv::Pacing pacing = drv::Pacing::Fast;  // RealTime for level checks
  // Has to be the id of a built-in persona, because start() dereferences the match.
  std::string persona = "standard";         // active at the start
  bool translate = false;                   // translation mode de -> en
  // The speech-to-text client made at start, as start-up does with a stored key; otherwise the
  // first transcription makes it.
  bool stt_client_at_start = false;
};

// The threads hold a pointer to this object, so it must stay where it is from start() until stop()
// has joined them.
class PipelineHarness {
 public:
  explicit PipelineHarness(HarnessOptions options = HarnessOptions())
      : temp_("kv-pipeline"),
        dir_(temp_.path()),
        env_({{"KESTAVION_DATA_DIR", dir_.string()},
              {"KESTAVION_PROXY_URL", server_.proxy_url()},
              {"KESTAVION_API_URL", server_.base_url()},
              {"KESTAVION_PERSONA", std::nullopt}}),
        store_(std::make_shared<credentials::MemoryCredentialStore>()) {
    // The virtual desktop belongs to the process, not to this object, so it is cleared before the
    // program and window below are opened.
    vd::reset();
    // Settings: defaults, with the account key when wanted.
    auto saved = config::update_config([&](config::AppConfig& c) {
      if (options.api_key) c.cloud.kestavion_api_key = "sk-test-key";
      if (options.translate) {
        c.translate.enabled = true;
        c.translate.source = "de";
        c.translate.target = "en";
      }
    });
    // Kept for start(), which runs after the options are gone.
    persona_ = options.persona;
    stt_client_at_start_ = options.stt_client_at_start;
    EXPECT_TRUE(saved.has_value());

    // One dictionary entry and one snippet, in their files.
    auto dict = kestavion_dictionary::LocalJsonDictionary::empty(dir_ / "dictionary.json");
    kestavion_dictionary::DictionaryEntry entry;
    entry.id = kestavion_dictionary::Uuid::new_v4();
    // Together with the snippet below this turns the transcript "Hallo kesta vion, bitte
    // grußformel" into "Hallo Kestavion, bitte Viele Grüße", a line break and "Anna 😊". Each is
    // used once, so each file then shows a hit_count of 1.
    entry.from = "kesta vion";
    entry.to = "Kestavion";
    EXPECT_TRUE(dict.add(entry).has_value());
    dictionary_id_ = entry.id;
    auto snips = kestavion_snippets::LocalJsonSnippets::empty(dir_ / "text_snippets.json");
    kestavion_snippets::TextSnippet snippet;
    snippet.id = kestavion_dictionary::Uuid::new_v4();
    snippet.trigger = "grußformel";
    snippet.replacement = "Viele Grüße\nAnna 😊";
    EXPECT_TRUE(snips.add(snippet).has_value());

    // The program the user dictates into.
    const win32::DWORD pid = vd::open_process({kestavion_base::utf::utf8_to_utf16_lossy(options.target_image)});
    // The title is the same for every program; the notepad tests still get the raw persona with
    // it.
    target_ = vd::open_window({.pid = pid, .title = u"Posteingang - Outlook"});

    // The microphone.
    if (options.speech) {
      kestavion_testing::audio::MicrophoneOptions mic;
      mic.pacing = options.pacing;
      auto id = kestavion_testing::audio::add_speech_microphone("Mikrofon (Test)", mic);
      EXPECT_TRUE(id.has_value()) << (id ? "" : id.error());
      if (id) mic_ = *id;
    } else {
      auto id = drv::add_device({.name = "Mikrofon (Stille)", .source = drv::Silence{3.0}, .pacing = options.pacing});
      EXPECT_TRUE(id.has_value());
      if (id) {
        mic_ = *id;
        // The silent device is added directly through the driver, so it has to be made the default
        // input here.
        drv::set_default_input(*id);
      }
    }
  }

  // Joins the threads before any member is destroyed; destroying a std::thread that is still
  // joinable would end the process.
  ~PipelineHarness() { stop(); }

  // Builds the shared cells as start-up does and starts the hotkey and pipeline threads.
  void start() {
    auto personas = kestavion_persona::builtin_personas();
    const kestavion_persona::Persona* first = nullptr;
    for (const auto& p : personas)
      if (p.persona.id == persona_) first = &p;
    // Done while the list is still in place: first points into personas, which is moved into the
    // cells below.
    auto [active, rewriter] = persona_runtime::activate(*first);
    std::optional<kestavion_llm_mistral::VoxtralProvider> stt;
    if (stt_client_at_start_) {
      auto made = kestavion_llm_mistral::VoxtralProvider::with_default_base("sk-test-key");
      ASSERT_TRUE(made.has_value());
      stt = std::move(*made);
    }
    PipelineCells cells{
        kestavion_base::Locked<std::optional<kestavion_llm_mistral::VoxtralProvider>>(std::move(stt)),
        kestavion_base::Locked<kestavion_dictionary::LocalJsonDictionary>(
            std::move(*kestavion_dictionary::LocalJsonDictionary::open(dir_ / "dictionary.json"))),
        kestavion_base::Locked<ActivePersona>(std::move(active)),
        kestavion_base::Locked<kestavion_providers::ActiveRewriter>(std::move(rewriter)),
        kestavion_base::Locked<std::vector<kestavion_persona::Persona>>(std::move(personas))};
    // The copies share their contents. A test that holds the dictionary through cells() also holds
    // up the pipeline's saving of hit counts.
    cells_ = cells;
    auto snippets = kestavion_base::Locked<kestavion_snippets::LocalJsonSnippets>(
        std::move(*kestavion_snippets::LocalJsonSnippets::open(dir_ / "text_snippets.json")));
    snippets_ = snippets;
    auto reporter = UsageReporter::create({.api_base = server_.base_url()});
    ASSERT_TRUE(reporter.has_value());
    reporter_ = *reporter;
    // Read back from the saved settings, so with api_key = false the reporter gets no key either.
    reporter_->set_api_key(config::load_config().cloud.kestavion_api_key);

    auto [tx, rx] = kestavion_base::make_channel<HotkeyEvent>();
    auto controller = kestavion_hotkey::PushToTalkHotkeyController::start(config::default_dictation_binding());
    ASSERT_TRUE(controller.has_value());
    controller_.emplace(std::move(*controller));
    forwarder_ = std::thread([this, events = std::move(*controller_->take_event_receiver()), tx = tx]() mutable {
      // The wait is limited to 20 ms so that stopping_ is looked at regularly, even when no key is
      // pressed.
      while (!stopping_) {
        if (auto e = events.recv_for(20ms)) tx.send(*e);
      }
    });
    // A second way into the same channel: send() reaches the pipeline without going through the
    // hotkey thread.
    events_tx_ = tx;
    // The lambda doesn't name tx, so [=] captures no sender. That leaves the forwarder's copy and
    // events_tx_ once start() returns, and stop() gives up both. It is mutable because rx is moved
    // out of it.
    pipeline_ = std::thread([=, this, rx = std::move(rx)]() mutable {
      run_pipeline_loop(cells, state_tx_, level_tx_, reporter_, snippets, std::move(rx));
    });
  }

  // The order matters. Ending the forwarder drops its sender, clearing events_tx_ drops the other,
  // and only then is the pipeline joined, as it gets no other signal to finish. The controller
  // goes last because the forwarder reads its events. A second call finds nothing left to join, so
  // a test may stop early.
  void stop() {
    stopping_ = true;
    if (forwarder_.joinable()) forwarder_.join();
    events_tx_ = {};
    if (pipeline_.joinable()) pipeline_.join();
    controller_.reset();
  }

  // Of use only between start() and stop(), while events_tx_ is connected to the pipeline.
  void send(HotkeyEvent e) { events_tx_.send(e); }

  // Waits until the target window has received exactly `text`.
  bool wait_received(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Taken before the text is read, so a change arriving between the comparison and the wait
      // counts as new and isn't slept through.
      const auto seen = vd::version();
      if (received() == text) return true;
      vd::wait_changed(seen, 50ms);
    }
    // One last look after the deadline, which also makes a timeout of zero a plain check. The
    // window's text adds up: after one dictation and one paste-last the test expects the sentence
    // twice.
    return received() == text;
  }

  // Must match config::default_dictation_binding(), which start() hands to the controller.
  void press() { vd::press_chord({win32::VK_LCONTROL, win32::VK_LWIN}); }
  void release() { vd::release_chord({win32::VK_LCONTROL, win32::VK_LWIN}); }

  // Presses, waits until the microphone has played its whole recording, releases; `while_held`
  // runs once the recording has started.
  void dictate(const std::function<void()>& while_held = {}) {
    press();
    // Waiting for the state ensures that while_held acts after the press has taken effect. An
    // ASSERT that fails here leaves only dictate(), so tests check the outcome with their own
    // wait_state.
    ASSERT_TRUE(wait_state("recording", 10s));
    if (while_held) while_held();
    // Releasing earlier would cut the recording short.
    ASSERT_TRUE(drv::wait_until_drained(mic_, 30s));
    release();
  }

  // Waits for a published state; the events seen are kept in order.
  bool wait_state(std::string_view state, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Looks first through events that were collected but not yet matched. For example, after
    // "recording" is found at index 0, checked_ is 1, and a later wait for "error" starts at index
    // 1. Each match is used up, so waiting for "error" twice needs two error events.
    for (size_t i = checked_; i < events_.size(); ++i)
      if (events_[i].state == state) return checked_ = i + 1, true;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = state_rx_.recv_for(50ms);
      // Nothing usable arrived in this slice of 50 ms; the deadline decides whether to go on.
      if (!r.value) continue;
      events_.push_back(*r.value);
      if (r.value->state == state) {
        checked_ = events_.size();
        return true;
      }
    }
    // checked_ is left alone on a timeout, so events collected during a failed wait are examined
    // again by the next one.
    return false;
  }

  // Repeats are kept: a normal dictation shows "transcribing" twice in a row.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.state);
    return out;
  }

  // Empties the receiver, so a second call returns only levels published since the first.
  std::vector<float> levels() {
    std::vector<float> out;
    // A lagged result carries no level but doesn't mean the end, so the loop stops only when there
    // is neither a value nor a lag.
    for (auto r = level_rx_.try_recv(); r.value || r.lagged; r = level_rx_.try_recv())
      if (r.value) out.push_back(*r.value);
    return out;
  }

  std::string received() const { return kestavion_base::utf::utf16_to_utf8_lossy(vd::received_text(target_)); }

  FakeApiServer& server() { return server_; }
  const std::filesystem::path& dir() const { return dir_; }
  // wait_state appends to this vector, so a reference to one of its elements may dangle after the
  // next wait.
  const std::vector<PipelineStateEvent>& events() const { return events_; }
  // Filled by start(); calling this earlier would dereference an empty optional.
  const PipelineCells& cells() const { return *cells_; }
  const std::optional<kestavion_base::Locked<kestavion_snippets::LocalJsonSnippets>>& snippets() const {
    return snippets_;
  }
  kestavion_dictionary::Uuid dictionary_id() const { return dictionary_id_; }
  win32::HWND target() const { return target_; }

 private:
  // Comes first because env_ needs its URLs. Initialisation follows this order of declaration, so
  // server_, temp_ and dir_ must stay above env_.
  FakeApiServer server_;
  kestavion_testing::TempDir temp_;
  std::filesystem::path dir_;
  std::string persona_;
  bool stt_client_at_start_ = false;
  kestavion_platform::env::ScopedEnv env_;
  credentials::ScopedDefaultStore store_;
  drv::ScopedAudioHost audio_;
  PipelineStateBroadcast state_tx_{kPipelineStateCapacity};
  AudioLevelBroadcast level_tx_{kAudioLevelCapacity};
  // Subscribed during construction, before the pipeline thread exists, so the first state is not
  // missed. The broadcasts must be declared above their receivers.
  kestavion_base::BroadcastReceiver<PipelineStateEvent> state_rx_ = state_tx_.subscribe();
  kestavion_base::BroadcastReceiver<float> level_rx_ = level_tx_.subscribe();
  std::vector<PipelineStateEvent> events_;
  // Index of the first event in events_ that no wait_state has matched or passed over yet.
  size_t checked_ = 0;
  drv::DeviceId mic_{};
  win32::HWND target_{};
  kestavion_dictionary::Uuid dictionary_id_{};
  std::optional<PipelineCells> cells_;
  std::optional<kestavion_base::Locked<kestavion_snippets::LocalJsonSnippets>> snippets_;
  std::shared_ptr<UsageReporter> reporter_;
  std::optional<kestavion_hotkey::PushToTalkHotkeyController> controller_;
  kestavion_base::Sender<HotkeyEvent> events_tx_;
  // Written by the thread that calls stop() and read by the forwarder, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread forwarder_;
  std::thread pipeline_;
};

}  // namespace kestavion_core::testing
