#pragma once
// The command fixture on a clean virtual desktop, for tests that start real hotkey threads: threads
// of an earlier test are ended first and after each test.
#include "app_fixture.hpp"

#include "kestavion_platform/virtual_desktop.hpp"
#include "kestavion_platform/win32.hpp"

namespace app_test {

namespace vd = kestavion_platform::virtual_desktop;
namespace win32 = kestavion_platform::win32;
using namespace std::chrono_literals;

// Ends every hotkey thread of the process; their forwarders follow once their source is gone.
inline void quit_hotkey_threads() {
  for (const auto& t : vd::threads()) {
    if (t.name.rfind("kv-hk-", 0) == 0) win32::PostThreadMessageW(t.thread_id, win32::WM_QUIT, 0, 0);
  }
  EXPECT_TRUE(vd::wait_until([] {
    return std::ranges::none_of(vd::threads(), [](const auto& t) { return t.name.rfind("kv-hk-", 0) == 0; });
  }));
}

class HotkeyFixture : public AppFixture {
 protected:
  HotkeyFixture() {
    quit_hotkey_threads();
    vd::reset();
  }
  ~HotkeyFixture() override {
    quit_hotkey_threads();
    vd::reset();
  }

  // A Pressed/Released pair of a Standard chord reaching the HotkeyEventChannel. Returns after the
  // push-to-talk thread has finished the pass (it drops hotkey repeats after a release, which would
  // swallow a next press made within that pass).
  void expect_dictation_chord_works(const std::vector<win32::UINT>& chord) {
    vd::press_chord(chord);
    EXPECT_EQ(hotkey_events.recv_for(5s), HotkeyEvent::Pressed);
    vd::release_chord(chord);
    EXPECT_EQ(hotkey_events.recv_for(5s), HotkeyEvent::Released);
    if (const auto hotkey = vd::find_hotkey(kestavion_hotkey::kPushToTalkHotkeyId)) {
      EXPECT_TRUE(vd::sync_thread(hotkey->thread_id));
    }
  }
};

}  // namespace app_test
