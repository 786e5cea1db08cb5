// Which backend serves the platform calls, and that the virtual one never maps the real one's
// libraries.
#include "kestavion_platform/backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "kestavion_base/log.hpp"
#include "kestavion_platform/audio_host_driver.hpp"
#include "kestavion_platform/env.hpp"
#include "kestavion_platform/virtual_desktop.hpp"
#include "kestavion_platform/win32.hpp"

namespace backend = kestavion_platform::backend;
namespace env = kestavion_platform::env;
namespace vd = kestavion_platform::virtual_desktop;
namespace audio = kestavion_platform::audio;
using namespace kestavion_platform::win32;
using backend::Kind;

namespace {

using Var = std::optional<std::string>;

struct Row {
  const char* what;
  Var desktop, display, wayland, control;
  Kind kind;
  bool forced;
  bool wayland_without_x11;
  bool wayland_with_x11 = false;
};

TEST(BackendTest, ChoiceFromTheEnvironment) {
  const Row rows[] = {
      // Automatic: an X11 display without the test-control channel is the real desktop.
      {"X11 display", {}, ":0", {}, {}, Kind::Real, false, false},
      {"X11 display with test control", {}, ":0", {}, "/tmp/ctl.sock", Kind::Virtual, false, false},
      {"no display", {}, {}, {}, {}, Kind::Virtual, false, false},
      {"empty DISPLAY", {}, "", {}, {}, Kind::Virtual, false, false},
      {"Wayland without X11", {}, {}, "wayland-0", {}, Kind::Virtual, false, true},
      {"Wayland with XWayland", {}, ":1", "wayland-0", {}, Kind::Real, false, false, true},
      // KESTAVION_DESKTOP forces either; another value chooses as if unset.
      {"forced real", "real", {}, {}, "/tmp/ctl.sock", Kind::Real, true, false},
      {"forced virtual", "virtual", ":0", {}, {}, Kind::Virtual, true, false},
      {"unknown value", "Real", ":0", {}, {}, Kind::Real, false, false},
  };
  for (const auto& r : rows) {
    env::ScopedEnv scope({{"KESTAVION_DESKTOP", r.desktop},
                          {"DISPLAY", r.display},
                          {"WAYLAND_DISPLAY", r.wayland},
                          {"KESTAVION_TEST_CONTROL", r.control}});
    const auto choice = backend::choose();
    EXPECT_EQ(choice.kind, r.kind) << r.what;
    EXPECT_EQ(choice.forced, r.forced) << r.what;
    EXPECT_EQ(choice.wayland_without_x11, r.wayland_without_x11) << r.what;
    EXPECT_EQ(choice.wayland_with_x11, r.wayland_with_x11) << r.what;
    EXPECT_FALSE(choice.reason.empty()) << r.what;
  }
}

std::string mapped_files() {
  std::ifstream maps("/proc/self/maps");
  return std::string(std::istreambuf_iterator<char>(maps), {});
}

// Keys, windows, typing, the clipboard and a microphone stream on the virtual desktop, and the
// start-up step without a display: none of it loads X11, PulseAudio or the real backend's module.
TEST(BackendTest, TheVirtualBackendMapsNothingOfX11OrPulseAudio) {
  vd::reset();
  audio::driver::ScopedAudioHost host;
  const auto hwnd = vd::open_window({.pid = vd::open_process({.image_path = u"C:\\notepad.exe"}), .title = u"Editor"});
  ASSERT_TRUE(RegisterHotKey(nullptr, 9, MOD_CONTROL, 'K'));
  vd::press_chord({VK_CONTROL, 'K'});
  EXPECT_NE(GetAsyncKeyState(VK_CONTROL) & 0x8000, 0);
  vd::release_all_keys();
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wScan = u'x';
  in.ki.dwFlags = KEYEVENTF_UNICODE;
  EXPECT_EQ(SendInput(1, &in, sizeof in), 1u);
  EXPECT_EQ(vd::received_text(hwnd), u"x");
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_TRUE(EmptyClipboard());
  EXPECT_NE(SetClipboardData(CF_UNICODETEXT, u"y"), nullptr);
  EXPECT_TRUE(CloseClipboard());
  EXPECT_EQ(GetForegroundWindow(), hwnd);
  UnregisterHotKey(nullptr, 9);

  const auto id = audio::driver::add_device({.name = "Mikrofon", .source = audio::driver::Tone{}, .sample_format = audio::SampleFormat::F32});
  ASSERT_TRUE(id);
  audio::driver::set_default_input(*id);
  auto device = audio::default_input_device();
  ASSERT_TRUE(device);
  auto stream = device->build_input_stream<float>(*device->default_input_config(), [](std::span<const float>) {}, nullptr);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->play());
  EXPECT_TRUE(audio::driver::wait_for_frames(*id, 480, std::chrono::seconds(5)));

  {
    env::ScopedEnv scope({{"KESTAVION_DESKTOP", std::nullopt}, {"DISPLAY", std::nullopt}, {"KESTAVION_TEST_CONTROL", std::nullopt}});
    EXPECT_EQ(backend::start(), Kind::Virtual);
  }
  EXPECT_EQ(backend::desktop_kind(), Kind::Virtual);
  EXPECT_EQ(backend::audio_kind(), Kind::Virtual);
  const std::string maps = mapped_files();
  for (const char* library : {"libkestavion-platform-real", "libxcb", "libX11", "libpulse"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
}

// The start-up step: a Wayland session without X11 runs on with one warning in German, one with
// XWayland is told that only X11 programs are reached; a forced real backend that cannot reach an
// X server is a start-up error; the choice is logged.
// (After the test above: a forced real backend loads the module.)
TEST(BackendTest, StartUpSaysWhatItChose) {
  namespace klog = kestavion_base::log;
  {
    klog::ScopedCapture cap;
    env::ScopedEnv scope({{"KESTAVION_DESKTOP", std::nullopt}, {"DISPLAY", std::nullopt},
                          {"WAYLAND_DISPLAY", "wayland-0"}, {"KESTAVION_TEST_CONTROL", std::nullopt}});
    EXPECT_EQ(backend::start(), Kind::Virtual);
    const auto records = cap.records();
    const auto warnings = std::count_if(records.begin(), records.end(), [](const klog::Record& r) {
      return r.level == klog::Level::Warn && r.message.find("X11-Sitzung") != std::string::npos;
    });
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(cap.contains(klog::Level::Info, "platform backend chosen", "kestavion_platform::backend"));
  }
  for (const Var& display : {Var{}, Var{":64999"}}) {
    // Without a display, and on a Wayland session whose X display cannot be reached (which is told
    // first: XWayland reaches only X11 programs).
    klog::ScopedCapture cap;
    env::ScopedEnv scope({{"KESTAVION_DESKTOP", "real"}, {"DISPLAY", display},
                          {"WAYLAND_DISPLAY", display ? Var{"wayland-0"} : Var{}}});
    if (display) ::setenv("DISPLAY", display->c_str(), 1);  // the X library reads the real environment
    else ::unsetenv("DISPLAY");
    const auto started = backend::start();
    ::unsetenv("DISPLAY");
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with("KESTAVION_DESKTOP=real: ")) << started.error();
    EXPECT_EQ(backend::desktop_kind(), Kind::Virtual);
    const auto records = cap.records();
    EXPECT_EQ(std::ranges::count_if(records, [](const klog::Record& r) { return r.message.find("XWayland") != std::string::npos; }),
              display ? 1 : 0);
  }
}

}  // namespace
