// The pipeline's dispatch, states and published events, driven through handle_event directly.
#include "kestavion_base/log.hpp"
#include "kestavion_core/pipeline.hpp"
#include "kestavion_platform/audio_host_driver.hpp"
#include "kestavion_platform/credentials.hpp"
#include "kestavion_platform/env.hpp"
#include "kestavion_platform/virtual_desktop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace kestavion_core {
namespace {

namespace klog = kestavion_base::log;
namespace drv = kestavion_platform::audio::driver;
using namespace std::chrono_literals;

class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest()
      : dir_(std::filesystem::temp_directory_path() / ("kv-pipeline-" + std::to_string(::getpid()))),
        env_({{"KESTAVION_DATA_DIR", dir_.string()}, {"KESTAVION_PROXY_URL", "http://127.0.0.1:9"}}),
        store_(std::make_shared<kestavion_platform::credentials::MemoryCredentialStore>()),
        pipeline_(PipelineCells{kestavion_base::Locked<std::optional<kestavion_llm_mistral::VoxtralProvider>>(std::nullopt),
                                kestavion_base::Locked(kestavion_dictionary::LocalJsonDictionary::empty(dir_ / "d.json")),
                                kestavion_base::Locked(builtin_raw_profile()),
                                kestavion_base::Locked(kestavion_providers::ActiveRewriter::noop()),
                                kestavion_base::Locked<std::vector<kestavion_persona::Persona>>()},
                  state_tx_, level_tx_) {
    kestavion_platform::virtual_desktop::reset();
  }
  ~PipelineTest() override { std::filesystem::remove_all(dir_); }

  std::vector<PipelineStateEvent> drain_states() {
    std::vector<PipelineStateEvent> out;
    for (auto r = states_.try_recv(); r.value; r = states_.try_recv()) out.push_back(*r.value);
    return out;
  }

  std::filesystem::path dir_;
  kestavion_platform::env::ScopedEnv env_;
  kestavion_platform::credentials::ScopedDefaultStore store_;
  drv::ScopedAudioHost audio_;
  PipelineStateBroadcast state_tx_{kPipelineStateCapacity};
  AudioLevelBroadcast level_tx_{kAudioLevelCapacity};
  kestavion_base::BroadcastReceiver<PipelineStateEvent> states_ = state_tx_.subscribe();
  kestavion_base::BroadcastReceiver<float> levels_ = level_tx_.subscribe();
  Pipeline pipeline_;
};

TEST_F(PipelineTest, EventJsonKeepsKeyOrderAndNullsBeforeAnyDetection) {
  pipeline_.set_state(PipelineState::Transcribing, "", 1.5);
  auto events = drain_states();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(kestavion_base::json::dump(events[0].to_json()),
            R"({"state":"transcribing","persona_name":"RAW","persona_id":"roh","rewrite_enabled":false,)"
            R"("rewrite_provider":"noop","rewrite_model":"","audio_duration_s":1.5,"error_message":"",)"
            R"("detected_category":null,"detected_exe":null})");
}

TEST_F(PipelineTest, ReleaseOutsideRecordingIsIgnored) {
  klog::ScopedCapture cap;
  pipeline_.handle_event(HotkeyEvent::Released);
  EXPECT_TRUE(cap.contains(klog::Level::Warn, "release without recording - ignoring"));
  EXPECT_EQ(cap.records().back().field("state"), "idle");
  EXPECT_TRUE(drain_states().empty());

  pipeline_.set_state(PipelineState::Error, "x", 0);
  drain_states();
  cap.clear();
  pipeline_.handle_event(HotkeyEvent::Released);  // in error: nothing at all
  EXPECT_TRUE(cap.records().empty());
  EXPECT_TRUE(drain_states().empty());
  EXPECT_EQ(pipeline_.state(), PipelineState::Error);
}

TEST_F(PipelineTest, FailedCaptureStartPublishesErrorAndNextPressRecoversFirst) {
  // No input device at all.
  pipeline_.handle_event(HotkeyEvent::Pressed);
  auto events = drain_states();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].state, "error");
  EXPECT_TRUE(events[0].error_message.starts_with("Aufnahme fehlgeschlagen: ")) << events[0].error_message;

  klog::ScopedCapture cap;
  pipeline_.handle_event(HotkeyEvent::Toggle);
  EXPECT_TRUE(cap.contains(klog::Level::Info, "toggle hotkey: starting recording"));
  EXPECT_TRUE(cap.contains(klog::Level::Info, "recovering from error state on new press"));
  events = drain_states();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].state, "idle");
  EXPECT_EQ(events[1].state, "error");
}

TEST_F(PipelineTest, RecordingStartsTickerAndPressWhileRecordingIsIgnored) {
  auto mic = drv::add_device({.name = "Mic", .source = drv::Tone{440.0, 0.5f, -1.0}, .pacing = drv::Pacing::RealTime});
  ASSERT_TRUE(mic);
  drv::set_default_input(*mic);
  pipeline_.handle_event(HotkeyEvent::Pressed);
  ASSERT_EQ(pipeline_.state(), PipelineState::Recording);
  // The ticker sends the tone's level.
  bool loud = false;
  for (int i = 0; i < 100 && !loud; ++i) {
    auto r = levels_.recv_for(100ms);
    loud = r.value && *r.value > 0.1f;
  }
  EXPECT_TRUE(loud);

  klog::ScopedCapture cap;
  pipeline_.handle_event(HotkeyEvent::Pressed);
  EXPECT_TRUE(cap.contains(klog::Level::Warn, "hotkey pressed but not idle - ignoring"));
  EXPECT_EQ(pipeline_.state(), PipelineState::Recording);

  // After the stop exactly one 0.0 closes the levels; no tick follows it.
  pipeline_.stop_level_ticker();
  std::vector<float> tail;
  for (auto r = levels_.try_recv(); r.value || r.lagged; r = levels_.try_recv())
    if (r.value) tail.push_back(*r.value);
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.back(), 0.0f);
  EXPECT_FALSE(levels_.recv_for(100ms).value);
}

TEST_F(PipelineTest, StopLevelTickerWithoutTickerSendsOneZero) {
  pipeline_.stop_level_ticker();
  auto r = levels_.try_recv();
  ASSERT_TRUE(r.value);
  EXPECT_EQ(*r.value, 0.0f);
  EXPECT_FALSE(levels_.try_recv().value);
}

TEST_F(PipelineTest, PasteLastBeforeAnyDictationInjectsNothing) {
  klog::ScopedCapture cap;
  pipeline_.handle_event(HotkeyEvent::PasteLast);
  EXPECT_TRUE(cap.contains(klog::Level::Info, "paste-last hotkey: slot empty (kein vorheriges Diktat in dieser Session)"));
  EXPECT_TRUE(kestavion_platform::virtual_desktop::sent_inputs().empty());
}

TEST(PipelineValues, RoundSecondsAndDurations) {
  EXPECT_EQ(round_seconds(2.5), 3u);
  EXPECT_EQ(round_seconds(0.4), 0u);
  EXPECT_EQ(round_seconds(-3.0), 0u);
  EXPECT_EQ(round_seconds(std::nan("")), 0u);
  EXPECT_EQ(round_seconds(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(audio_duration_s({std::vector<float>(16000), 0, 1}), 0.0);
  EXPECT_EQ(audio_duration_s({std::vector<float>(32000), 16000, 2}), 1.0);
}

}  // namespace
}  // namespace kestavion_core
