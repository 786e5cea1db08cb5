// Local latency of one dictation with the fake API server answering at once, for a 10 s
// recording: from the release to the transcription request arriving at the server, and from the
// last answer leaving the server to the text reaching the target window.
//
//   pipeline_latency_bench [runs]
#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"
#include "kestavion_core/config.hpp"
#include "kestavion_core/pipeline.hpp"
#include "kestavion_persona/builtins.hpp"
#include "kestavion_platform/audio_host_driver.hpp"
#include "kestavion_platform/credentials.hpp"
#include "kestavion_platform/env.hpp"
#include "kestavion_platform/virtual_desktop.hpp"
#include "kestavion_testing/audio_fixtures.hpp"
#include "kestavion_testing/fake_api_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

using namespace kestavion_core;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
namespace vd = kestavion_platform::virtual_desktop;
namespace drv = kestavion_platform::audio::driver;
using kestavion_testing::FakeApiServer;

// Fixed waits inside the measured spans: the capture's 50 ms settle before the stream is released,
// and the injection's 50 ms focus settle plus 30 ms before the keys go out.
constexpr double kCaptureStopWaitMs = 50.0;
constexpr double kInjectionWaitsMs = 80.0;

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Run {
  double release_to_request = 0;
  double answer_to_injected = 0;
  double answer_to_idle = 0;
};

Run one_dictation(const std::string& persona_id, FakeApiServer& server, const std::filesystem::path& dir) {
  std::atomic<clock_type::rep> request_at{0}, answered_at{0};
  const bool rewrite = persona_id != "roh";
  server.reset();
  server.set_handler("POST", FakeApiServer::kTranscriptions, [&](const auto&) {
    request_at = clock_type::now().time_since_epoch().count();
    auto reply = FakeApiServer::transcription("Hallo Welt, das ist ein Test der Latenz.");
    if (!rewrite) answered_at = clock_type::now().time_since_epoch().count();
    return reply;
  });
  server.set_handler("POST", FakeApiServer::kChatCompletions, [&](const auto&) {
    auto reply = FakeApiServer::chat_completion("Hallo Welt, das ist ein Test der Latenz.");
    answered_at = clock_type::now().time_since_epoch().count();
    return reply;
  });

  vd::reset();
  const auto pid = vd::open_process({u"C:\\Windows\\System32\\notepad.exe"});
  const auto window = vd::open_window({.pid = pid, .title = u"Unbenannt - Editor"});

  drv::reset();
  kestavion_testing::audio::MicrophoneOptions mic;
  mic.speech.lead_silence_s = 3.5;
  mic.speech.trail_silence_s = 3.5;  // about 10 s in all
  mic.pacing = drv::Pacing::Fast;
  auto device = kestavion_testing::audio::add_speech_microphone("Mikrofon", mic);
  if (!device) {
    fmt::print(stderr, "microphone: {}\n", device.error());
    std::exit(1);
  }

  auto personas = kestavion_persona::builtin_personas();
  kestavion_persona::Persona chosen = personas.front();
  for (const auto& p : personas)
    if (p.persona.id == persona_id) chosen = p;
  auto [active, rewriter] = persona_runtime::activate(chosen);
  PipelineStateBroadcast states(kPipelineStateCapacity);
  AudioLevelBroadcast levels(kAudioLevelCapacity);
  auto idle_rx = states.subscribe();
  Pipeline pipeline(
      PipelineCells{kestavion_base::Locked<std::optional<kestavion_llm_mistral::VoxtralProvider>>(std::nullopt),
                    kestavion_base::Locked(kestavion_dictionary::LocalJsonDictionary::empty(dir / "dictionary.json")),
                    kestavion_base::Locked(std::move(active)), kestavion_base::Locked(std::move(rewriter)),
                    kestavion_base::Locked(std::move(personas))},
      states, levels);
  // Keep the chosen persona: no automatic style switch.
  (void)config::update_config([](config::AppConfig& c) { c.app_styles.auto_detect = false; c.app_styles.default_ = "keep"; });

  pipeline.handle_event(kestavion_hotkey::HotkeyEvent::Pressed);
  drv::wait_until_drained(*device, 30s);

  std::atomic<clock_type::rep> injected_at{0};
  std::thread watcher([&] {
    while (true) {
      const auto seen = vd::version();
      if (!vd::received_text(window).empty()) break;
      vd::wait_changed(seen, 5ms);
    }
    injected_at = clock_type::now().time_since_epoch().count();
  });
  const auto released = clock_type::now();
  pipeline.handle_event(kestavion_hotkey::HotkeyEvent::Released);
  const auto idle = clock_type::now();
  watcher.join();

  auto at = [](clock_type::rep r) { return clock_type::time_point(clock_type::duration(r)); };
  return Run{ms(at(request_at) - released), ms(at(injected_at) - at(answered_at)), ms(idle - at(answered_at))};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  kestavion_base::log::configure(*kestavion_base::log::Filter::parse("error"), false);
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("kv-latency-{}", ::getpid());
  FakeApiServer server;
  kestavion_platform::env::ScopedEnv env({{"KESTAVION_DATA_DIR", dir.string()}, {"KESTAVION_PROXY_URL", server.proxy_url()}});
  kestavion_platform::credentials::ScopedDefaultStore store(
      std::make_shared<kestavion_platform::credentials::MemoryCredentialStore>());
  (void)config::update_config([](config::AppConfig& c) { c.cloud.kestavion_api_key = "sk-bench"; });

  for (const std::string persona : {"roh", "standard"}) {
    std::vector<double> a, b, c;
    one_dictation(persona, server, dir);  // warm-up: model session, patterns, connections
    for (int i = 0; i < runs; ++i) {
      const Run r = one_dictation(persona, server, dir);
      a.push_back(r.release_to_request);
      b.push_back(r.answer_to_injected);
      c.push_back(r.answer_to_idle);
    }
    fmt::print("persona {:<9} release -> request {:7.2f} ms ({:6.2f} ms without the {:.0f} ms capture stop wait) | "
               "last answer -> text in window {:6.2f} ms ({:5.2f} ms without the {:.0f} ms injection waits) | "
               "last answer -> idle, records written {:6.2f} ms   (median of {})\n",
               persona, median(a), median(a) - kCaptureStopWaitMs, kCaptureStopWaitMs, median(b),
               median(b) - kInjectionWaitsMs, kInjectionWaitsMs, median(c), runs);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
