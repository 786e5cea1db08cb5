/*
 * Runs microphone capture against a virtual audio host and checks which device is opened, which
 * errors come back, how samples are converted and what a stopped session returns. A typical test
 * creates the scoped host, adds devices, sets a default, starts a session, waits on the driver for
 * frames and then stops by moving the session away. Devices, default and injected failures are set
 * through free functions of the driver, so the scoped host must exist before them, and loops over
 * cases create a new one per round. Log output is evidence too: a scoped log capture has to be in
 * place before the session starts.
 */
#include "kestavion_audio/capture.hpp"

#include "kestavion_audio/resample.hpp"
#include "kestavion_audio/vad.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"
#include "kestavion_platform/audio_host_driver.hpp"
#include "kestavion_platform/audio_host_wav.hpp"
#include "kestavion_testing/audio_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace klog = kestavion_base::log;
namespace drv = kestavion_platform::audio::driver;
namespace fixtures = kestavion_testing::audio;
using kestavion_audio::AudioBuffer;
using kestavion_audio::CaptureSession;
using kestavion_audio::start_capture;
using kestavion_audio::stop_capture;
using kestavion_base::SttError;
using kestavion_platform::audio::SampleFormat;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "kestavion_audio::capture";
constexpr const char* kNotFound = "praeferiertes Mikrofon nicht gefunden - falle auf Windows-Default zurueck";
constexpr const char* kNoDefault = "kein Standard-Mikrofon gesetzt, verwende erstes verfuegbares Eingabegeraet";

// A failed add is recorded as a test failure and yields 0. The error table below also uses 0 for
// "no device".
drv::DeviceId add(drv::VirtualDevice d) {
  auto id = drv::add_device(std::move(d));
  EXPECT_TRUE(id) << id.error();
  return id.value_or(0);
}

drv::DeviceId mic(std::string name) { return add({.name = std::move(name), .source = drv::Silence{}}); }

// Returns the first match, as a pointer into the caller's vector. Keep that vector in a local
// variable for as long as the pointer is used; a search in a temporary would leave it dangling.
const klog::Record* find(const std::vector<klog::Record>& records, std::string_view message) {
  for (const auto& r : records) {
    if (r.message == message) return &r;
  }
  return nullptr;
}

// The device that "Audio-Capture startet" names, with its fallback flag.
std::pair<std::string, std::string> started_on(const klog::ScopedCapture& cap) {
  // The local copy keeps the found record alive until its fields are copied into the result. If
  // the message was not logged, the pair holds two empty strings, which matches none of the
  // expected devices.
  const auto records = cap.records();
  const auto* r = find(records, "Audio-Capture startet");
  if (!r) return {};
  return {r->field("device").value_or(""), r->field("used_fallback").value_or("")};
}

// Records a 16 kHz mono device delivering exactly these samples, and returns what stop_capture gives.
template <class T>
AudioBuffer record_exact(std::vector<T> samples, SampleFormat format, float* level = nullptr) {
  drv::ScopedAudioHost host;
  // At 16 kHz mono the stop returns samples without resampling, so the result shows the format
  // conversion alone, one output per input sample.
  const auto id = add({.name = "Mikrofon", .source = drv::Pcm{std::move(samples)}, .sample_rate = 16000,
                       .channels = 1, .sample_format = format, .pacing = drv::Pacing::Fast});
  drv::set_default_input(id);
  auto session = start_capture(std::nullopt);
  EXPECT_TRUE(session) << session.error().display();
  if (!session) return {};
  EXPECT_TRUE(drv::wait_until_drained(id, 5s));
  // The level has to be read before the stop, because stopping consumes the session. Since the
  // device is drained by then, it belongs to the last block.
  if (level) *level = session->current_level();
  auto out = stop_capture(std::move(*session));
  EXPECT_TRUE(out);
  return out.value_or(AudioBuffer{});
}

}  // namespace

// Covers the order of choice: a preference that matches exactly after trimming, then the default,
// then the first device. The used_fallback flag turns true only in the last of these: a missing
// preference that ends at the default still logs "false", with a warning.
TEST(CaptureDeviceChoice, PreferredDefaultOrFirstDevice) {
  struct Case {
    const char* what;
    std::optional<std::string_view> preferred;
    bool with_default;
    std::string device;
    std::string used_fallback;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"trimmed preference matches", "  USB Mikrofon\t", true, "USB Mikrofon", "false", {}},
      {"no preference takes the default", std::nullopt, true, "Headset", "false", {}},
      {"blank preference is no preference", "   ", true, "Headset", "false", {}},
      {"case differs: no match", "usb mikrofon", true, "Headset", "false", {kNotFound}},
      {"device names are not trimmed", "Spaced", true, "Headset", "false", {kNotFound}},
      {"missing preference and no default", "Weg", false, "Eingebaut", "true", {kNotFound, kNoDefault}},
      {"no default, no preference", std::nullopt, false, "Eingebaut", "true", {kNoDefault}},
  };
  for (const auto& c : cases) {
    drv::ScopedAudioHost host;
    mic("Eingebaut");
    mic("USB Mikrofon");
    const auto headset = mic("Headset");
    // This name really has spaces around it. The preference is trimmed but the device name is not,
    // so "Spaced" does not match and the default is taken.
    mic(" Spaced ");
    // Without this call the host has no default input, and the first device added, "Eingebaut", is
    // expected.
    if (c.with_default) drv::set_default_input(headset);
    klog::ScopedCapture cap;
    auto session = start_capture(c.preferred);
    ASSERT_TRUE(session) << c.what << ": " << session.error().display();
    EXPECT_EQ(started_on(cap), std::make_pair(c.device, c.used_fallback)) << c.what;
    std::vector<std::string> warnings;
    for (const auto& r : cap.records()) {
      // Filtering by level and target keeps other log records out, while the order of the warnings
      // is still compared: missing preference first, missing default second.
      if (r.level == klog::Level::Warn && r.target == kTarget) warnings.push_back(r.message);
    }
    EXPECT_EQ(warnings, c.warnings) << c.what;
    // The warning must carry the preference as it was searched for, after trimming, not as the
    // caller passed it.
    if (c.preferred && !c.warnings.empty() && c.warnings[0] == kNotFound) {
      const auto records = cap.records();
      EXPECT_EQ(find(records, kNotFound)->field("preferred"), std::string(kestavion_base::utf::trim(*c.preferred)));
    }
  }
}

TEST(CaptureDeviceChoice, LogsTheChoiceAndPassesOverUnreadableNames) {
  drv::ScopedAudioHost host;
  const auto broken = mic("USB Mikrofon");
  // The unreadable device comes first and has the wanted name, so the search has to go past a
  // failed name read instead of giving up there.
  drv::set_failures(broken, {.name = "name refused"});
  const auto usb = mic("USB Mikrofon");
  klog::ScopedCapture cap;
  auto session = start_capture("USB Mikrofon");
  ASSERT_TRUE(session);
  const auto records = cap.records();
  const auto* chosen = find(records, "using user-preferred input device");
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->level, klog::Level::Info);
  EXPECT_EQ(chosen->field("device"), "USB Mikrofon");
  const auto* started = find(records, "Audio-Capture startet");
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->target, kTarget);
  // The device was added without a rate, channel count or format, so these are the virtual
  // device's own defaults: 48000 Hz, 2 channels, F32.
  EXPECT_EQ(started->field("sample_rate"), "48000");
  EXPECT_EQ(started->field("channels"), "2");
  EXPECT_EQ(started->field("sample_format"), "F32");
  // Both devices have the same name, so the log cannot tell them apart. The count of running
  // streams shows which one was opened.
  EXPECT_EQ(drv::running_streams(usb), 1u);
  EXPECT_EQ(drv::running_streams(broken), 0u);
}

TEST(CaptureDeviceChoice, UnreadableNamesAndFailedEnumerationFallBack) {
  {
    // The default's name cannot be read: it is still used, as "<unbekannt>".
    drv::ScopedAudioHost host;
    const auto id = mic("Headset");
    drv::set_default_input(id);
    drv::set_failures(id, {.name = "nope"});
    klog::ScopedCapture cap;
    // The session is a temporary that ends with this statement. The log capture still holds what
    // it logged at the start.
    ASSERT_TRUE(start_capture(std::nullopt));
    EXPECT_EQ(started_on(cap), std::make_pair(std::string("<unbekannt>"), std::string("false")));
  }
  {
    // Enumeration fails while looking for the preference: warn and take the default.
    drv::ScopedAudioHost host;
    drv::set_default_input(mic("Headset"));
    drv::fail_enumeration("enum refused");
    klog::ScopedCapture cap;
    // A failed enumeration is no error as long as a default exists: it counts as "preference not
    // found". Without a default the same failure ends the start, as the error table below shows.
    ASSERT_TRUE(start_capture("USB"));
    EXPECT_TRUE(cap.contains(klog::Level::Warn, kNotFound, kTarget));
    EXPECT_EQ(started_on(cap).first, "Headset");
  }
}

// Each row stops the start at a different point, from finding a device through reading its format
// and building the stream to playing it. No row sets a default, so the path through the first
// enumerated device is taken. The text names the step and carries the driver's message behind it;
// unsupported formats are invalid audio, the other rows are of the kind "other".
TEST(CaptureErrors, EveryStepReportsItsText) {
  struct Case {
    const char* what;
    SampleFormat format;
    drv::Failures fail;
    bool no_devices;
    bool enumeration_fails;
    SttError expected;
  };
  const Case cases[] = {
      {"no device at all", SampleFormat::F32, {}, true, false,
       SttError::other("kein Eingabegeraet verfuegbar (Mikrofon angeschlossen und in Windows aktiviert?)")},
      {"enumeration fails without default", SampleFormat::F32, {}, false, true,
       SttError::other("input_devices failed: enum refused")},
      {"format unreadable", SampleFormat::F32, {.default_config = "format refused"}, false, false,
       SttError::other("default_input_config (Mikrofon): format refused")},
      {"32-bit integer", SampleFormat::I32, {}, false, false,
       SttError::invalid_audio("unsupported sample format: I32")},
      {"64-bit float", SampleFormat::F64, {}, false, false, SttError::invalid_audio("unsupported sample format: F64")},
      {"build i16", SampleFormat::I16, {.build_stream = "build refused"}, false, false,
       SttError::other("build_input_stream i16: build refused")},
      {"build u16", SampleFormat::U16, {.build_stream = "build refused"}, false, false,
       SttError::other("build_input_stream u16: build refused")},
      {"build f32", SampleFormat::F32, {.build_stream = "build refused"}, false, false,
       SttError::other("build_input_stream f32: build refused")},
      {"play", SampleFormat::I16, {.play = "play refused"}, false, false, SttError::other("stream play: play refused")},
  };
  for (const auto& c : cases) {
    drv::ScopedAudioHost host;
    drv::DeviceId id = 0;
    if (!c.no_devices) id = add({.name = "Mikrofon", .sample_format = c.format, .fail = c.fail});
    if (c.enumeration_fails) drv::fail_enumeration("enum refused");
    auto session = start_capture(std::nullopt);
    ASSERT_FALSE(session) << c.what;
    EXPECT_EQ(session.error(), c.expected) << c.what;
    if (id) {
      // Matters most for the "play" row: there the stream was already built when the failure came,
      // and it must not be left running.
      EXPECT_EQ(drv::running_streams(id), 0u) << c.what;
    }
  }
}

// The formats scale differently. Signed 16-bit is divided by 32767, so 32767 gives exactly 1.0 and
// -32768 falls slightly below -1.0. Unsigned is shifted by 32768 and divided by 32768, so 0 gives
// -1.0 and 65535 stays just under 1.0. Floats pass unchanged, and 1.5 is not clipped.
TEST(CaptureSamples, EachSampleFormatConvertsToFloat) {
  const auto i16 = record_exact<int16_t>({32767, -32768, 0}, SampleFormat::I16);
  ASSERT_EQ(i16.samples.size(), 3u);
  EXPECT_EQ(i16.samples[0], 1.0f);
  EXPECT_FLOAT_EQ(i16.samples[1], -32768.0f / 32767.0f);
  EXPECT_LT(i16.samples[1], -1.0f);
  EXPECT_EQ(i16.samples[2], 0.0f);

  EXPECT_EQ(record_exact<uint16_t>({32768, 0, 65535}, SampleFormat::U16).samples,
            (std::vector<float>{0.0f, -1.0f, 32767.0f / 32768.0f}));
  EXPECT_EQ(record_exact<float>({0.25f, -0.75f, 1.5f}, SampleFormat::F32).samples,
            (std::vector<float>{0.25f, -0.75f, 1.5f}));
}

// For a constant signal the RMS equals its absolute value, so the expected levels can be read
// directly from the table.
TEST(CaptureSamples, LevelIsTheRmsOfTheLastBlock) {
  struct Case {
    const char* what;
    drv::Pcm pcm;
    SampleFormat format;
    float level;
  };
  const Case cases[] = {
      {"zeros", {std::vector<float>(480, 0.0f)}, SampleFormat::F32, 0.0f},
      {"f32 at 0.5", {std::vector<float>(480, 0.5f)}, SampleFormat::F32, 0.5f},
      {"i16 full scale", {std::vector<int16_t>(480, 32767)}, SampleFormat::I16, 1.0f},
      {"u16 silence", {std::vector<uint16_t>(480, 32768)}, SampleFormat::U16, 0.0f},
  };
  for (const auto& c : cases) {
    // The start value of -1 cannot be an RMS, so a level that was never written shows up as a
    // failure.
    float level = -1.0f;
    // The visit recovers the element type held in the variant, and with it the matching instance
    // of record_exact.
    std::visit([&](const auto& v) { record_exact(v, c.format, &level); }, c.pcm.samples);
    EXPECT_FLOAT_EQ(level, c.level) << c.what;
  }
  // Only the last block counts: loud first, silent last.
  std::vector<float> mixed(160, 0.9f);
  mixed.resize(320, 0.0f);
  float level = -1.0f;
  record_exact(mixed, SampleFormat::F32, &level);  // 16 kHz: blocks of 160
  EXPECT_EQ(level, 0.0f);
}

TEST(CaptureStop, SpeechAt48kHzStereoComesBackAs16kHzMono) {
  auto path = fixtures::speech_wav({.sample_rate = 48000, .channels = 2, .lead_silence_s = 0.2, .trail_silence_s = 0.2});
  ASSERT_TRUE(path) << path.error();
  const auto wav = kestavion_platform::audio::read_wav(*path).value();
  // Interleaved stereo: two entries make one frame, hence the division by 2 below.
  const auto& raw = std::get<std::vector<int16_t>>(wav.samples);
  for (const auto format : {SampleFormat::I16, SampleFormat::F32, SampleFormat::U16}) {
    drv::ScopedAudioHost host;
    const auto id = add({.name = "Mikrofon", .source = drv::WavFile{*path}, .sample_format = format,
                         .pacing = drv::Pacing::Fast});
    drv::set_default_input(id);
    auto session = start_capture(std::nullopt);
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE(drv::wait_until_drained(id, 10s));
    auto out = stop_capture(std::move(*session));
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->sample_rate, 16000u);
    EXPECT_EQ(out->channels, 1);
    const size_t frames = raw.size() / 2;
    // The resampler holds back 132 frames at 48 kHz and then gives one output per 3 frames: 4800
    // frames would give 4668 / 3 = 1556. The subtraction is unsigned and needs at least 132
    // frames, which the 0.4 s of silence in the clip already exceeds.
    EXPECT_EQ(out->samples.size(), static_cast<size_t>(std::ceil((frames - 132) / 3.0)));

    // The same as converting the file's samples and resampling them directly.
    AudioBuffer direct{{}, 48000, 2};
    for (int16_t v : raw) {
      // Follows the way the virtual device hands out the file in each format. For U16 the sum is
      // made as an int, so -32768 becomes 0 and 32767 becomes 65535. The F32 branch divides by
      // 32768, unlike the I16 conversion, so the formats must not share one reference.
      direct.samples.push_back(format == SampleFormat::I16   ? kestavion_audio::sample_to_float(v)
                               : format == SampleFormat::U16 ? kestavion_audio::sample_to_float(
                                                                   static_cast<uint16_t>(v + 32768))
                                                             : static_cast<float>(v) / 32768.0f);
    }
    // Exact equality is intended: capture delivers in blocks, and the block limits must not change
    // a single output.
    EXPECT_EQ(out->samples, kestavion_audio::resample_to_16k_mono(direct)->samples);
  }
}

TEST(CaptureStop, RealTimeMicrophoneStopsMidwayAndAbandonedSessionsStopToo) {
  drv::ScopedAudioHost host;
  auto id = fixtures::add_speech_microphone("Mikrofon (Test)");
  ASSERT_TRUE(id) << id.error();
  auto session = start_capture(std::nullopt);
  ASSERT_TRUE(session) << session.error().display();
  // Taken before the session is moved into the stop, since the level is still read afterwards
  // through this handle.
  const auto level = session->level();
  ASSERT_TRUE(drv::wait_for_frames(*id, 4800, 5s));  // 100 ms
  auto out = stop_capture(std::move(*session));
  // Checked right after the return, with no wait: stopping must have ended the stream by then.
  EXPECT_EQ(drv::running_streams(*id), 0u);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->sample_rate, 16000u);
  EXPECT_GT(out->samples.size(), 0u);
  // 16000 samples are one second of output, while the stop came after about 100 ms of input.
  EXPECT_LT(out->samples.size(), 16000u);  // far less than the clip
  EXPECT_EQ(level->load(), 0.0f);  // the first second of the clip is silence

  {
    auto abandoned = start_capture(std::nullopt);
    ASSERT_TRUE(abandoned);
    EXPECT_EQ(drv::running_streams(*id), 1u);
  }
  EXPECT_EQ(drv::running_streams(*id), 0u);
}

TEST(CaptureStop, StreamErrorsAreLoggedAndTheRecordingGoesOn) {
  drv::ScopedAudioHost host;
  const auto id = add({.name = "Mikrofon", .source = drv::Silence{}, .sample_rate = 16000, .channels = 1,
                       .pacing = drv::Pacing::RealTime});
  drv::set_default_input(id);
  klog::ScopedCapture cap;
  auto session = start_capture(std::nullopt);
  ASSERT_TRUE(session);
  ASSERT_TRUE(drv::wait_for_frames(id, 160, 5s));
  drv::raise_stream_error(id, "buffer overrun");
  const auto before = drv::delivered_frames(id);
  // The wait takes a running total of frames, so the target is the count after the error plus 320:
  // two more blocks of 10 ms must arrive.
  ASSERT_TRUE(drv::wait_for_frames(id, before + 320, 5s));
  auto out = stop_capture(std::move(*session));
  ASSERT_TRUE(out);
  bool logged = false;
  for (const auto& r : cap.records()) {
    // Only part of the message is matched, so any text around the driver's wording may change.
    logged |= r.level == klog::Level::Error && r.target == kTarget && r.message.find("buffer overrun") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // At 16 kHz mono one frame gives one sample, so frame counts and sample counts can be compared
  // directly.
  EXPECT_GE(out->samples.size(), before + 320);
}

// Without any wait after the release, the recording holds every frame the device delivered.
TEST(CaptureStop, EveryDeliveredFrameIsInTheRecording) {
  drv::ScopedAudioHost host;
  const auto id = add({.name = "Mikrofon", .source = drv::Tone{300.0, 0.5f}, .sample_rate = 16000, .channels = 1,
                       .pacing = drv::Pacing::Fast, .block_frames = 64});
  drv::set_default_input(id);
  for (int i = 0; i < 5; ++i) {
    // The driver's frame count runs on across sessions of the same device. Without this start
    // value, rounds after the first would count frames of earlier recordings.
    const auto before = drv::delivered_frames(id);
    auto session = start_capture(std::nullopt);
    ASSERT_TRUE(session);
    // The wait grows from 10000 frames to 50000 in the last round, so the stop falls at different
    // points of the fast delivery.
    ASSERT_TRUE(drv::wait_for_frames(id, before + 10000 * (i + 1), 5s));
    auto out = stop_capture(std::move(*session));
    ASSERT_TRUE(out);
    // The count is read after the stop. Equality therefore fails both when a delivered block is
    // lost and when the device goes on delivering after the stop.
    EXPECT_EQ(out->samples.size(), drv::delivered_frames(id) - before);
  }
}

// The speech prepared while recording is what the whole-recording path makes of the same samples.
TEST(CaptureStop, FinishCaptureGivesTheWholeRecordingPathsSpeech) {
  auto path = fixtures::speech_wav({.sample_rate = 48000, .channels = 2, .lead_silence_s = 0.3, .trail_silence_s = 0.3});
  ASSERT_TRUE(path) << path.error();
  const auto wav = kestavion_platform::audio::read_wav(*path).value();
  AudioBuffer direct{{}, 48000, 2};
  for (int16_t v : std::get<std::vector<int16_t>>(wav.samples)) direct.samples.push_back(kestavion_audio::sample_to_float(v));
  const auto captured = kestavion_audio::resample_to_16k_mono(direct).value();
  const auto voiced = kestavion_audio::filter_speech_vad(captured).value();

  // Real-time pacing leaves time to work between blocks, while fast pacing delivers without it.
  // The result must not depend on how much was prepared before the finish.
  for (const auto pacing : {drv::Pacing::RealTime, drv::Pacing::Fast}) {
    drv::ScopedAudioHost host;
    const auto id = add({.name = "Mikrofon", .source = drv::WavFile{*path}, .sample_format = SampleFormat::I16,
                         .pacing = pacing});
    drv::set_default_input(id);
    // With filter_speech set, the finished capture carries two results: the full recording and its
    // voiced part, which can hold an error of its own.
    auto session = start_capture(std::nullopt, {.filter_speech = true});
    ASSERT_TRUE(session) << session.error().display();
    ASSERT_TRUE(drv::wait_until_drained(id, 30s));
    auto done = kestavion_audio::finish_capture(std::move(*session));
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->captured.samples, captured.samples);
    ASSERT_TRUE(done->voiced) << done->voiced.error().display();
    EXPECT_EQ(done->voiced->samples, voiced.samples);
    // Without this check, two empty results would pass as equal.
    EXPECT_FALSE(done->voiced->samples.empty());
  }
}
