/*
 * Exercises the audio input interface against virtual devices that the driver interface adds,
 * breaks and removes. Each test works under a ScopedAudioHost, adds devices, builds a stream from
 * one and lets it call back on its own thread. Results are gathered in a Sink or in captured
 * variables, and the test waits on driver calls such as wait_until_drained before it compares
 * them. The release tests check that destroying a stream waits for callbacks in progress.
 */
#include "kestavion_platform/audio_host.hpp"
#include "kestavion_platform/audio_host_driver.hpp"
#include "kestavion_platform/audio_host_wav.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>

namespace host = kestavion_platform::audio;
namespace drv = kestavion_platform::audio::driver;
using host::SampleFormat;
using namespace std::chrono_literals;

namespace {

// A refused device is recorded as a test failure and yields 0, and the test goes on. Cases that
// expect a refusal call drv::add_device directly.
drv::DeviceId add(drv::VirtualDevice d) {
  auto id = drv::add_device(std::move(d));
  EXPECT_TRUE(id.has_value()) << id.error();
  return id.value_or(0);
}

// A device whose name cannot be read appears as "?", so the number and order of the entries stay
// comparable.
std::vector<std::string> names(const std::vector<host::Device>& devs) {
  std::vector<std::string> out;
  for (const auto& d : devs) out.push_back(d.name().value_or("?"));
  return out;
}

// Collects delivered blocks of one sample type, with the name of the thread they came on.
template <class T>
struct Sink {
  // Guards all fields below: the stream's thread writes them while the test's thread reads, so
  // tests take it before they look at samples or errors.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<T> samples;
  std::vector<size_t> block_sizes;
  std::string thread_name;
  std::vector<std::string> errors;

  // The callback keeps a pointer to this Sink, so the Sink must outlive the stream. The tests
  // declare it before the stream, which is then destroyed first.
  host::DataCallback<T> data() {
    return [this](std::span<const T> block) {
      // Linux limits thread names to 15 characters and a terminator, so 16 bytes hold any of them.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lock(mutex);
      thread_name = name;
      samples.insert(samples.end(), block.begin(), block.end());
      block_sizes.push_back(block.size());
      cv.notify_all();
    };
  }
  host::ErrorCallback error() {
    return [this](const host::HostError& e) {
      std::lock_guard lock(mutex);
      errors.push_back(e.message);
      cv.notify_all();
    };
  }
  template <class Pred>
  bool wait(Pred pred) {
    // The predicate runs with the mutex held and must not lock it again. After five seconds the
    // wait gives up and returns what the predicate says then, so a missing callback fails the test
    // and does not hang it.
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, pred);
  }
};

template <class T>
std::expected<host::InputStream, host::HostError> build(const host::Device& dev, Sink<T>& sink) {
  // An error from reading the format is passed on as the build's own error, so callers see
  // whichever step failed first.
  auto cfg = dev.default_input_config();
  if (!cfg) return std::unexpected(cfg.error());
  return dev.build_input_stream<T>(*cfg, sink.data(), sink.error());
}

}  // namespace

TEST(AudioHost, EnumeratesInOrderAndInputDevicesSkipOutputOnlyEndpoints) {
  drv::ScopedAudioHost scope;
  add({.name = "Mikrofon A"});
  add({.name = "Lautsprecher", .input = false});
  // The id is kept because this device is made the default and later removed.
  const auto b = add({.name = "Mikrofon B"});

  auto all = host::devices();
  ASSERT_TRUE(all);
  EXPECT_EQ(names(*all), (std::vector<std::string>{"Mikrofon A", "Lautsprecher", "Mikrofon B"}));
  auto inputs = host::input_devices();
  ASSERT_TRUE(inputs);
  EXPECT_EQ(names(*inputs), (std::vector<std::string>{"Mikrofon A", "Mikrofon B"}));

  // Adding devices does not choose a default; there is none until set_default_input names one.
  EXPECT_FALSE(host::default_input_device());
  drv::set_default_input(b);
  ASSERT_TRUE(host::default_input_device());
  EXPECT_EQ(host::default_input_device()->name().value(), "Mikrofon B");
  drv::fail_default_device(true);
  EXPECT_FALSE(host::default_input_device());
  // The forced failure is lifted before the device is removed, so the missing default afterwards
  // comes from the removal alone.
  drv::fail_default_device(false);
  drv::remove_device(b);
  EXPECT_FALSE(host::default_input_device());

  drv::fail_enumeration("enumeration refused");
  EXPECT_EQ(host::input_devices().error().message, "enumeration refused");
  EXPECT_EQ(host::devices().error().message, "enumeration refused");
}

// The watcher hears of every change a listing could see, on the virtual host as on the real one;
// a watcher replaced by none hears nothing more.
TEST(AudioHost, TheWatcherHearsOfEveryChangeOfTheList) {
  drv::ScopedAudioHost scope;
  std::atomic<int> heard{0};
  host::watch_devices([&] { ++heard; });
  drv::DeviceId id = 0;
  // The rows build on each other and must stay in this order: the first fills id, which the later
  // ones use, and the enumeration can only work again after it was made to fail.
  const std::vector<std::pair<const char*, std::function<void()>>> changes{
      {"a device comes", [&] { id = add({.name = "Mikrofon"}); }},
      {"it becomes the default", [&] { drv::set_default_input(id); }},
      {"its name fails", [&] { drv::set_failures(id, {.name = "name refused"}); }},
      {"the default cannot be read", [&] { drv::fail_default_device(true); }},
      {"the enumeration fails", [&] { drv::fail_enumeration("enumeration refused"); }},
      {"it works again", [&] { drv::fail_enumeration(std::nullopt); }},
      {"the device goes", [&] { drv::remove_device(id); }},
      {"the host is reset", [&] { drv::reset(); }},
  };
  for (const auto& [what, change] : changes) {
    const int before = heard;
    change();
    // Only an increase is required, since a single change may be announced more than once.
    EXPECT_GT(heard, before) << what;
  }
  // The watcher refers to heard, which is destroyed before scope, so it has to be taken off before
  // the test ends.
  host::watch_devices(nullptr);
  const int before = heard;
  add({.name = "Mikrofon"});
  EXPECT_EQ(heard, before);
}

TEST(AudioHost, ForcedFailuresAtEachStep) {
  drv::ScopedAudioHost scope;
  const auto id = add({.name = "Mikrofon", .source = drv::Silence{0.1}, .sample_rate = 16000, .channels = 1,
                       .pacing = drv::Pacing::Fast});
  auto dev = host::input_devices().value().at(0);
  Sink<float> sink;

  drv::set_failures(id, {.name = "name refused"});
  EXPECT_EQ(dev.name().error().message, "name refused");
  // Each call replaces the whole set of failures, so the refused name no longer applies. The build
  // step below depends on this: it reads the format first and would otherwise stop there.
  drv::set_failures(id, {.default_config = "format refused"});
  EXPECT_EQ(dev.default_input_config().error().message, "format refused");
  drv::set_failures(id, {.build_stream = "build refused"});
  EXPECT_EQ(build(dev, sink).error().message, "build refused");
  drv::set_failures(id, {.play = "play refused"});
  auto stream = build(dev, sink);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->play().error().message, "play refused");
  // A stream whose play was refused is built but does not count as running.
  EXPECT_EQ(drv::running_streams(id), 0u);

  // An empty set lifts all failures, and the same device object works again.
  drv::set_failures(id, {});
  EXPECT_EQ(dev.name().value(), "Mikrofon");
  EXPECT_EQ(dev.default_input_config().value(), (host::StreamConfig{16000, 1, SampleFormat::F32}));

  // A stream must match the device's format and the callback's type.
  auto wrong_type = dev.build_input_stream<int16_t>({16000, 1, SampleFormat::F32}, [](auto) {}, {});
  EXPECT_FALSE(wrong_type);
  // The type fits this time, and only the rate differs from the device's 16000.
  auto wrong_rate = dev.build_input_stream<float>({48000, 1, SampleFormat::F32}, [](auto) {}, {});
  EXPECT_FALSE(wrong_rate);

  // The device object outlives the device: its name becomes an error, and the list of formats is
  // empty, as it has no way to carry an error.
  drv::remove_device(id);
  EXPECT_EQ(dev.name().error().message, "device not available");
  EXPECT_TRUE(dev.supported_input_configs().empty());
}

TEST(AudioHost, DeliversExactSamplesInEveryStreamFormatOnItsOwnThread) {
  drv::ScopedAudioHost scope;
  // Both ends of the 16-bit range, zero and its neighbours, where a rounding or sign mistake in a
  // conversion would show.
  const std::vector<int16_t> pcm = {32767, -32768, 0, 1, -1, 1000, -1000};
  {
    const auto id = add({.name = "i16", .source = drv::Pcm{pcm}, .sample_rate = 8000, .channels = 1,
                         .sample_format = SampleFormat::I16, .pacing = drv::Pacing::Fast, .block_frames = 3});
    Sink<int16_t> sink;
    auto stream = build(host::input_devices().value().at(0), sink);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->play());
    // Fast pacing does not tie delivery to the clock, so the test waits for the source to run out,
    // not for a fixed time.
    ASSERT_TRUE(drv::wait_until_drained(id, 5s));
    std::lock_guard lock(sink.mutex);
    EXPECT_EQ(sink.samples, pcm);
    // Seven mono samples in blocks of three: the last block is short and is not padded.
    EXPECT_EQ(sink.block_sizes, (std::vector<size_t>{3, 3, 1}));
    EXPECT_EQ(sink.thread_name, "kv-audio-in");
  }
  // Clears the previous device, so that at(0) below picks the one added next.
  drv::reset();
  {
    // 16-bit signed and unsigned convert into each other exactly.
    const auto id = add({.name = "u16", .source = drv::Pcm{pcm}, .sample_rate = 8000, .channels = 1,
                         .sample_format = SampleFormat::U16, .pacing = drv::Pacing::Fast});
    Sink<uint16_t> sink;
    auto stream = build(host::input_devices().value().at(0), sink);
    ASSERT_TRUE(stream && stream->play());
    ASSERT_TRUE(drv::wait_until_drained(id, 5s));
    std::lock_guard lock(sink.mutex);
    // Unsigned values are the signed ones plus 32768: -32768 becomes 0, 0 becomes 32768 and -1000
    // becomes 31768.
    EXPECT_EQ(sink.samples, (std::vector<uint16_t>{65535, 0, 32768, 32769, 32767, 33768, 31768}));
  }
  drv::reset();
  {
    // A stereo tone: both channels carry the same sine.
    const auto id = add({.name = "f32", .source = drv::Tone{1000.0, 0.5f, 0.01}, .sample_rate = 48000,
                         .channels = 2, .sample_format = SampleFormat::F32, .pacing = drv::Pacing::Fast});
    Sink<float> sink;
    auto stream = build(host::input_devices().value().at(0), sink);
    ASSERT_TRUE(stream && stream->play());
    ASSERT_TRUE(drv::wait_until_drained(id, 5s));
    std::lock_guard lock(sink.mutex);
    // 0.01 s at 48000 Hz are 480 frames, each with one sample per channel.
    ASSERT_EQ(sink.samples.size(), 2u * 480);
    EXPECT_EQ(sink.block_sizes, (std::vector<size_t>{960}));  // default block: 10 ms
    for (size_t f = 0; f < 480; ++f) {
      const float expected = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * f / 48000.0));
      // Samples are interleaved, so frame f has its channels at 2f and 2f + 1. The sine is
      // compared with a tolerance, the two channels with each other exactly.
      ASSERT_NEAR(sink.samples[2 * f], expected, 1e-6);
      ASSERT_EQ(sink.samples[2 * f], sink.samples[2 * f + 1]);
    }
  }
}

TEST(AudioHost, ReleaseStopsTheStreamAndNoCallbackRunsAfterwards) {
  drv::ScopedAudioHost scope;
  const auto id = add({.name = "Mikrofon", .source = drv::Silence{}, .sample_rate = 16000, .channels = 1,
                       .pacing = drv::Pacing::RealTime, .block_frames = 16});
  std::atomic<bool> released{false};
  std::atomic<int> late{0};
  auto dev = host::input_devices().value().at(0);
  auto stream = dev.build_input_stream<float>(dev.default_input_config().value(), [&](std::span<const float>) {
    if (released) ++late;
  }, {});
  ASSERT_TRUE(stream && stream->play());
  // Blocks of 16 frames at 16000 Hz last 1 ms, so this waits for ten blocks and the stream is well
  // under way when it is released.
  ASSERT_TRUE(drv::wait_for_frames(id, 160, 5s));
  EXPECT_EQ(drv::running_streams(id), 1u);
  // Assigning an error destroys the InputStream held so far, which is the release under test.
  stream = std::unexpected(host::HostError{});
  released = true;
  EXPECT_EQ(drv::running_streams(id), 0u);  // the thread has ended before the release returned
  EXPECT_EQ(late, 0);
}

TEST(AudioHost, StreamMayBeReleasedFromItsOwnCallback) {
  drv::ScopedAudioHost scope;
  const auto id = add({.name = "Mikrofon", .source = drv::Silence{}, .sample_rate = 16000, .channels = 1,
                       .pacing = drv::Pacing::Fast});
  std::optional<host::InputStream> stream;
  std::mutex m;
  auto dev = host::input_devices().value().at(0);
  auto built = dev.build_input_stream<float>(dev.default_input_config().value(), [&](std::span<const float>) {
    // The test holds the same mutex while it moves the stream into place and calls play(). Without
    // it, the first callback could destroy the stream while play() is still running on it.
    std::lock_guard lock(m);
    stream.reset();
  }, {});
  ASSERT_TRUE(built);
  {
    std::lock_guard lock(m);
    stream.emplace(std::move(*built));
    ASSERT_TRUE(stream->play());
  }
  // The release happens on the stream's own thread, so the test waits until the driver reports it.
  EXPECT_TRUE(drv::wait_until_released(id, 5s));
}

TEST(AudioHost, RealTimePacingTakesAtLeastTheAudioDuration) {
  drv::ScopedAudioHost scope;
  const auto id = add({.name = "Mikrofon", .source = drv::Tone{440.0, 0.5f, 0.2}, .sample_rate = 16000,
                       .channels = 1, .pacing = drv::Pacing::RealTime});
  auto dev = host::input_devices().value().at(0);
  auto stream = dev.build_input_stream<float>(dev.default_input_config().value(), [](auto) {}, {});
  // Taken before play(), so the measured time covers the whole delivery.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(stream && stream->play());
  ASSERT_TRUE(drv::wait_until_drained(id, 5s));
  // 0.2 s of tone at 16000 Hz are 3200 frames. The bound is 10 ms below the full 200 ms, the
  // length of one default block.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  EXPECT_EQ(drv::delivered_frames(id), 3200u);
}

TEST(AudioHost, LoopingSourceStartsOverAndStreamErrorsReachTheErrorCallback) {
  drv::ScopedAudioHost scope;
  // Two samples per pass at 1000 Hz make each block one whole pass of 2 ms, so six frames are
  // three passes.
  const auto id = add({.name = "Mikrofon", .source = drv::Pcm{std::vector<float>{0.25f, 0.5f}}, .sample_rate = 1000,
                       .channels = 1, .pacing = drv::Pacing::RealTime, .block_frames = 2, .loop = true});
  Sink<float> sink;
  auto stream = build(host::input_devices().value().at(0), sink);
  ASSERT_TRUE(stream && stream->play());
  ASSERT_TRUE(drv::wait_for_frames(id, 6, 5s));
  drv::raise_stream_error(id, "device unplugged");
  ASSERT_TRUE(sink.wait([&] { return !sink.errors.empty(); }));
  const auto after = drv::delivered_frames(id);
  // Four frames beyond the count taken after the error are two more passes, delivered after the
  // error callback ran.
  ASSERT_TRUE(drv::wait_for_frames(id, after + 4, 5s));  // the stream goes on
  std::lock_guard lock(sink.mutex);
  EXPECT_EQ(sink.errors, (std::vector<std::string>{"device unplugged"}));
  // Even positions hold 0.25 and odd ones 0.5 only if each pass starts exactly where the last one
  // ended, with nothing lost or repeated.
  for (size_t k = 0; k < sink.samples.size(); ++k) ASSERT_EQ(sink.samples[k], k % 2 ? 0.5f : 0.25f);
  EXPECT_EQ(sink.thread_name, "kv-audio-in");
}

TEST(AudioHost, WavDeviceTakesTheFilesFormat) {
  drv::ScopedAudioHost scope;
  // The process id in the name keeps test runs at the same time from sharing the folder.
  const auto dir = std::filesystem::temp_directory_path() / ("kv-audio-host-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // 44-byte header, 3 stereo frames of 16-bit PCM at 22050 Hz.
  const std::vector<uint8_t> wav = {'R', 'I', 'F', 'F', 48, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0,
                                    0, 0, 1, 0, 2, 0, 0x22, 0x56, 0, 0, 0x88, 0x58, 0x01, 0, 4, 0, 16, 0, 'd', 'a',
                                    't', 'a', 12, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 0xff, 0x7f, 0, 0x80};
  const auto path = dir / "stereo.wav";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), wav.size());

  auto parsed = host::read_wav(path);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->sample_rate, 22050u);
  EXPECT_EQ(parsed->channels, 2);
  EXPECT_EQ(parsed->frames(), 3u);

  // Only the sample format is given; the rate and channel count checked below come from the file.
  const auto id = add({.name = "Datei", .source = drv::WavFile{path}, .sample_format = SampleFormat::I16,
                       .pacing = drv::Pacing::Fast});
  auto dev = host::input_devices().value().at(0);
  EXPECT_EQ(dev.default_input_config().value(), (host::StreamConfig{22050, 2, SampleFormat::I16}));
  Sink<int16_t> sink;
  auto stream = build(dev, sink);
  ASSERT_TRUE(stream && stream->play());
  ASSERT_TRUE(drv::wait_until_drained(id, 5s));
  {
    std::lock_guard lock(sink.mutex);
    // Three stereo frames arrive as six interleaved samples, the last frame holding both ends of
    // the range.
    EXPECT_EQ(sink.samples, (std::vector<int16_t>{1, 2, 3, 4, 32767, -32768}));
  }

  // The file is read when the device is added, so a missing one is refused there and not at
  // play(). A rate of zero is refused at the same point.
  EXPECT_FALSE(drv::add_device({.name = "fehlt", .source = drv::WavFile{dir / "missing.wav"}}));
  EXPECT_FALSE(host::parse_wav({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}));
  EXPECT_FALSE(drv::add_device({.name = "null", .sample_rate = 0}));
  std::filesystem::remove_all(dir);
}

// The release returns only once the last callback has finished, whatever state the stream is in:
// a data or error callback still running when the release starts is waited for, and none starts
// afterwards.
TEST(AudioHost, ReleaseReturnsAfterTheLastCallbackHasFinished) {
  struct Case {
    const char* what;
    bool slow_error_callback;   // the release meets an error callback instead of a data callback
    bool remove_device;         // the device goes away while the callback runs
    bool queue_error;           // a stream error is waiting when the release starts
  };
  const Case cases[] = {
      {"data callback running", false, false, false},
      {"error callback running", true, false, false},
      {"device removed meanwhile", false, true, false},
      {"stream error queued", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    drv::ScopedAudioHost scope;
    const auto id = add({.name = "Mikrofon", .source = drv::Silence{}, .sample_rate = 16000, .channels = 1,
                         .pacing = drv::Pacing::Fast});
    std::mutex m;
    std::condition_variable cv;
    int started = 0, finished = 0;
    bool released = false, late = false, slow_running = false;
    // Each callback counts itself; the slow kind takes its time.
    auto slow = [&](bool slow_one) {
      {
        std::lock_guard lock(m);
        late |= released;
        ++started;
        slow_running |= slow_one;
      }
      cv.notify_all();
      // Sleeps without holding m, so the test can see slow_running and start the release while
      // this callback is still inside.
      if (slow_one) std::this_thread::sleep_for(100ms);
      std::lock_guard lock(m);
      ++finished;
    };
    auto dev = host::input_devices().value().at(0);
    auto stream = dev.build_input_stream<float>(
        dev.default_input_config().value(), [&](std::span<const float>) { slow(!c.slow_error_callback); },
        [&](const host::HostError&) { slow(c.slow_error_callback); });
    ASSERT_TRUE(stream && stream->play());
    // The slow callback is the error one in this case, and it needs an error to run at all.
    if (c.slow_error_callback) drv::raise_stream_error(id, "overrun");
    {
      std::unique_lock lock(m);
      // Waits until the slow callback has begun, which leaves its 100 ms for the release to meet
      // it.
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return slow_running; }));
    }
    if (c.remove_device) drv::remove_device(id);
    if (c.queue_error) drv::raise_stream_error(id, "unplugged");
    // Called without holding m: the running callback needs m to count itself finished, and the
    // release waits for that callback, so holding it would deadlock.
    stream = std::unexpected(host::HostError{});
    std::lock_guard lock(m);
    released = true;
    // A callback still in progress would leave started one above finished.
    EXPECT_EQ(started, finished);
    EXPECT_FALSE(late);
  }
  // A stream whose play() failed never called back; its release returns at once.
  drv::ScopedAudioHost scope;
  // The failure is set when the device is added, so play() is refused from the first call.
  const auto id = add({.name = "Mikrofon", .fail = {.play = "play refused"}});
  auto dev = host::input_devices().value().at(0);
  bool called = false;
  auto stream = dev.build_input_stream<float>(dev.default_input_config().value(),
                                              [&](std::span<const float>) { called = true; }, {});
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->play());
  stream = std::unexpected(host::HostError{});
  EXPECT_FALSE(called);
  EXPECT_EQ(drv::running_streams(id), 0u);
}
