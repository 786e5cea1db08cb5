// The audio host on the real backend, against a private PulseAudio server started by the test:
// the device list with names and the default, the default format, and a capture stream that hears
// what plays into the server, stops on release and reports a server that goes away.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "kestavion_platform/audio_host.hpp"
#include "kestavion_platform/backend.hpp"
#include "kestavion_testing/audio_fixtures.hpp"
#include "kestavion_testing/real_desktop.hpp"
#include "kestavion_testing/temp_dir.hpp"

namespace audio = kestavion_platform::audio;
namespace backend = kestavion_platform::backend;
using namespace kestavion_testing::real_desktop;
using namespace std::chrono_literals;

namespace {

struct Heard {
  std::mutex m;
  std::size_t blocks = 0;
  int loudest = 0;
  std::vector<std::string> errors;
};

TEST(PulseAudioTest, DevicesFormatAndACaptureStream) {
  kestavion_testing::TempDir dir("kv-pulse");
  PulseServer pulse(dir.path());
  ASSERT_TRUE(pulse.ready());
  ASSERT_EQ(setenv("PULSE_SERVER", pulse.address().c_str(), 1), 0);
  auto used = backend::use_real_audio();
  ASSERT_TRUE(used) << used.error();

  // The source, by its description; the output's monitor is no microphone.
  auto devices = audio::input_devices();
  ASSERT_TRUE(devices) << devices.error().message;
  std::vector<std::string> names;
  for (const auto& d : *devices) names.push_back(d.name().value_or("?"));
  EXPECT_EQ(names, std::vector<std::string>{"Test-Mikrofon"});
  auto mic = audio::default_input_device();
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->name(), "Test-Mikrofon");
  const auto config = mic->default_input_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (audio::StreamConfig{44100, 2, audio::SampleFormat::I16}));

  Heard heard;
  auto stream = mic->build_input_stream<int16_t>(
      *config,
      [&](std::span<const int16_t> block) {
        std::lock_guard lock(heard.m);
        ++heard.blocks;
        for (const auto s : block) heard.loudest = std::max(heard.loudest, std::abs(static_cast<int>(s)));
      },
      [&](const audio::HostError& e) {
        std::lock_guard lock(heard.m);
        heard.errors.push_back(e.message);
      });
  ASSERT_TRUE(stream) << stream.error().message;
  std::optional<audio::InputStream> recording(std::move(*stream));
  ASSERT_TRUE(recording->play());
  EXPECT_TRUE(eventually([&] { return pulse.recording_streams() == 1; }));

  const auto wav = kestavion_testing::audio::speech_wav({.text = "Hallo", .sample_rate = 44100});
  ASSERT_TRUE(wav) << wav.error();
  ASSERT_TRUE(pulse.play(*wav));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(heard.m);
    return heard.loudest > 1000;
  }));

  // Released: the server has no stream any more and no block comes after the release.
  recording.reset();
  std::size_t blocks = 0;
  {
    std::lock_guard lock(heard.m);
    blocks = heard.blocks;
    EXPECT_TRUE(heard.errors.empty());
  }
  EXPECT_TRUE(eventually([&] { return pulse.recording_streams() == 0; }));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(heard.m);
    EXPECT_EQ(heard.blocks, blocks);
  }

  // A float stream at another rate (the server converts), whose server then goes away.
  auto floats = mic->build_input_stream<float>(
      {48000, 1, audio::SampleFormat::F32}, [&](std::span<const float>) {},
      [&](const audio::HostError& e) {
        std::lock_guard lock(heard.m);
        heard.errors.push_back(e.message);
      });
  ASSERT_TRUE(floats);
  std::optional<audio::InputStream> floating(std::move(*floats));
  ASSERT_TRUE(floating->play());
  EXPECT_TRUE(eventually([&] { return pulse.recording_streams() == 1; }));
  pulse.stop();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(heard.m);
    return !heard.errors.empty();
  }));
  floating.reset();
  EXPECT_FALSE(mic->name());
  EXPECT_FALSE(audio::default_input_device());
}

// The answer of `call` on a thread of its own, or nothing when it has not come within `limit` (the
// thread is then left behind).
template <class F>
auto within(std::chrono::seconds limit, F call) -> std::optional<decltype(call())> {
  auto promise = std::make_shared<std::promise<decltype(call())>>();
  auto answer = promise->get_future();
  std::thread([promise, call] { promise->set_value(call()); }).detach();
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// A sound server that is stopped (not gone) keeps its connection open and answers nothing: the
// device list and a stream's start fail after the deadline instead of waiting for good, and once the
// server runs again the next call connects anew.
TEST(PulseAudioTest, AServerThatStopsAnsweringFailsTheCallsInTime) {
  kestavion_testing::TempDir dir("kv-pulse-stopped");
  PulseServer pulse(dir.path());
  ASSERT_TRUE(pulse.ready());
  ASSERT_EQ(setenv("PULSE_SERVER", pulse.address().c_str(), 1), 0);
  auto used = backend::use_real_audio();
  ASSERT_TRUE(used) << used.error();
  auto mic = audio::default_input_device();
  ASSERT_TRUE(mic);
  const auto config = mic->default_input_config();
  ASSERT_TRUE(config);

  auto stream = mic->build_input_stream<int16_t>(*config, [](std::span<const int16_t>) {}, [](const audio::HostError&) {});
  ASSERT_TRUE(stream) << stream.error().message;

  pulse.pause();
  const auto listed = within(10s, [] { return audio::input_devices().has_value(); });
  ASSERT_TRUE(listed) << "the device list waits for the stopped server";
  EXPECT_FALSE(*listed);
  pulse.resume();
  auto devices = audio::input_devices();
  ASSERT_TRUE(devices) << devices.error().message;
  EXPECT_EQ(devices->size(), 1u);

  pulse.pause();
  const auto played = within(10s, [&] { return stream->play().has_value(); });
  ASSERT_TRUE(played) << "the stream's start waits for the stopped server";
  EXPECT_FALSE(*played);
  pulse.resume();
  EXPECT_TRUE(audio::input_devices());
}

}  // namespace
