// The audio host on the real backend, against a private PulseAudio server started by the test:
// the device list with names and the default, the default format, and a capture stream that hears
// what plays into the server, stops on release and reports a server that goes away; the list kept
// between queries and the changes the server announces.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "kestavion_base/utf.hpp"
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

// What a listing shows: the input devices' names, the default's after a "*".
std::vector<std::string> listed() {
  std::vector<std::string> out;
  auto devices = audio::input_devices();
  if (!devices) return {"error: " + devices.error().message};
  const auto mic = audio::default_input_device();
  const std::string default_name = mic ? mic->name().value_or("?") : "";
  for (const auto& d : *devices) {
    const auto name = d.name().value_or("?");
    out.push_back(name == default_name ? "*" + name : name);
  }
  return out;
}

// The list follows the server: a source that comes, a new default, a source that goes, the server
// going away and coming back. Each change is announced; listing again without one is not.
TEST(PulseAudioTest, TheDeviceListFollowsTheServersAnnouncements) {
  kestavion_testing::TempDir dir("kv-pulse-watch");
  std::optional<PulseServer> pulse(std::in_place, dir.path());
  ASSERT_TRUE(pulse->ready());
  ASSERT_EQ(setenv("PULSE_SERVER", pulse->address().c_str(), 1), 0);
  auto used = backend::use_real_audio();
  ASSERT_TRUE(used) << used.error();
  std::atomic<int> heard{0};
  audio::watch_devices([&] { ++heard; });
  auto pactl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"pactl", "--server", pulse->address()});
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << args[3];
    return r.out;
  };
  // Whether the listing shows `expected` once a change was announced.
  auto announced = [&](int before, std::vector<std::string> expected) {
    return eventually([&] { return heard > before && listed() == expected; });
  };

  EXPECT_TRUE(eventually([&] { return listed() == std::vector<std::string>{"*Test-Mikrofon"}; }));
  int before = heard;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(listed(), std::vector<std::string>{"*Test-Mikrofon"});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(heard, before) << "nothing changed";

  const auto module = pactl({"load-module", "module-null-source", "source_name=second",
                             "description=Zweites-Mikrofon"});
  EXPECT_TRUE(announced(before, {"*Test-Mikrofon", "Zweites-Mikrofon"})) << listed().back();
  before = heard;
  pactl({"set-default-source", "second"});
  EXPECT_TRUE(announced(before, {"Test-Mikrofon", "*Zweites-Mikrofon"}));
  before = heard;
  pactl({"unload-module", std::string(kestavion_base::utf::trim(module))});
  EXPECT_TRUE(announced(before, {"*Test-Mikrofon"}));

  before = heard;
  pulse->stop();
  EXPECT_TRUE(eventually([&] { return heard > before; })) << "the server went away";
  EXPECT_FALSE(audio::input_devices());
  pulse.emplace(dir.path());
  ASSERT_TRUE(pulse->ready());
  EXPECT_TRUE(eventually([&] { return listed() == std::vector<std::string>{"*Test-Mikrofon"}; }));
  audio::watch_devices(nullptr);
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
// server runs again the next call connects anew. The list is kept between queries, so the test has
// the server announce a change first: the listing then has to ask it.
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

  std::atomic<int> heard{0};
  audio::watch_devices([&] { ++heard; });
  ASSERT_TRUE(audio::input_devices());
  const auto module = run({"pactl", "--server", pulse.address(), "load-module", "module-null-source",
                           "source_name=second", "description=Zweites-Mikrofon"});
  ASSERT_EQ(module.exit_code, 0);
  ASSERT_TRUE(eventually([&] { return heard > 0; })) << "the new source is announced";
  pulse.pause();
  const auto listed = within(10s, [] { return audio::input_devices().has_value(); });
  ASSERT_TRUE(listed) << "the device list waits for the stopped server";
  EXPECT_FALSE(*listed);
  pulse.resume();
  auto devices = audio::input_devices();
  ASSERT_TRUE(devices) << devices.error().message;
  EXPECT_EQ(devices->size(), 2u);

  pulse.pause();
  const auto played = within(10s, [&] { return stream->play().has_value(); });
  ASSERT_TRUE(played) << "the stream's start waits for the stopped server";
  EXPECT_FALSE(*played);
  pulse.resume();
  EXPECT_TRUE(audio::input_devices());
  audio::watch_devices(nullptr);
}

}  // namespace
