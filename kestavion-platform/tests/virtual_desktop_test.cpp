// The driver side of the virtual desktop: reset, waiting, failures, thread synchronisation.
#include "kestavion_platform/virtual_desktop.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

using namespace kestavion_platform::win32;
namespace vd = kestavion_platform::virtual_desktop;

// Dirties each kind of state first (process, window, held key, clipboard, foreign hotkey, injected
// failure, monitor list), so that anything that outlives the reset shows up in the checks after
// it.
TEST(VirtualDesktop, ResetGivesACleanDesktop) {
  auto pid = vd::open_process({.image_path = u"C:\\x.exe"});
  HWND w = vd::open_window({.pid = pid, .title = u"x"});
  vd::key_down(VK_LWIN);
  vd::set_clipboard_text(u"alt");
  vd::register_foreign_hotkey(MOD_ALT, 'Q');
  vd::fail("GetForegroundWindow", ERROR_ACCESS_DENIED, -1);
  vd::clear_monitors();

  vd::reset();
  EXPECT_FALSE(vd::window(w).has_value());
  EXPECT_EQ(vd::foreground(), nullptr);
  EXPECT_FALSE(vd::is_key_down(VK_LWIN));
  EXPECT_FALSE(vd::clipboard_text().has_value());
  EXPECT_TRUE(vd::hotkeys().empty());
  EXPECT_EQ(GetForegroundWindow(), nullptr);
  // The monitors were cleared above, so finding one at (10, 10) shows that the reset puts a
  // default monitor back rather than leaving the list empty.
  EXPECT_NE(MonitorFromPoint({10, 10}, MONITOR_DEFAULTTONULL), nullptr);
  // Only the Win32 call counts, not vd::foreground(), so exactly one is recorded since the reset.
  EXPECT_EQ(vd::call_count("GetForegroundWindow"), 1u);
  EXPECT_NE(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, vd::own_process_id()), nullptr);
  EXPECT_EQ(GetCurrentProcessId(), vd::own_process_id());
}

TEST(VirtualDesktop, FailuresCountDownOrStayUntilCleared) {
  vd::reset();
  HWND w = vd::open_window({.title = u"t"});
  // A positive count fails that many calls and then lets the real answer through: two fail, the
  // third sees the open window.
  vd::fail("IsWindow", ERROR_INVALID_WINDOW_HANDLE, 2);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(IsWindow(w));
  EXPECT_TRUE(IsWindow(w));

  vd::fail("IsIconic", ERROR_ACCESS_DENIED, -1);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(IsIconic(w));
  // The window is iconic from here on, but the standing failure (count -1) still hides it until
  // clear_failures().
  vd::set_iconic(w, true);
  EXPECT_FALSE(IsIconic(w));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  vd::clear_failures();
  EXPECT_TRUE(IsIconic(w));
  vd::fail("NoSuchCall", 1);  // ignored
  // Failed calls are counted too: five in the loop, one after set_iconic and one after clearing
  // make 7.
  EXPECT_EQ(vd::call_count("IsIconic"), 7u);
}

TEST(VirtualDesktop, SyncThreadWaitsForAFullLoopPass) {
  vd::reset();
  std::atomic<bool> stop{false};
  std::atomic<int> stage{0};
  std::atomic<int> stage_seen_by_pass{0};  // read at the start of each pass
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "kv-test-loop");
    MSG m;
    while (!stop) {
      // Read before the peek, so a pass that had already begun when the test stored a new stage
      // still carries the old one.
      stage_seen_by_pass = stage.load();
      if (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        if (m.message == WM_QUIT) break;
        DispatchMessageW(&m);
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::optional<DWORD> tid;
  // The predicate also assigns tid, so the id is at hand once the wait succeeds.
  ASSERT_TRUE(vd::wait_until([&] { return (tid = vd::find_thread("kv-test-loop")).has_value(); }));
  for (int i = 1; i <= 20; ++i) {
    stage = i;
    ASSERT_TRUE(vd::sync_thread(*tid));
    EXPECT_EQ(stage_seen_by_pass.load(), i);  // a pass began after the call and reached its peek
  }
  auto info = vd::threads();
  auto it = std::find_if(info.begin(), info.end(), [&](auto& i) { return i.thread_id == *tid; });
  ASSERT_NE(it, info.end());
  // Twenty syncs took 40 messages, two each. The first may be taken by a pass that began before
  // the call; the second can only be taken by a later one, which has read the new stage.
  EXPECT_EQ(it->taken, 40u);
  EXPECT_EQ(it->queued, 0u);

  ASSERT_TRUE(PostThreadMessageW(*tid, WM_QUIT, 0, 0));
  t.join();
  EXPECT_TRUE(vd::wait_until([&] { return !vd::find_thread("kv-test-loop"); }));
  // With the thread gone nobody can take the messages, so the sync gives up at its time limit and
  // reports false.
  EXPECT_FALSE(vd::sync_thread(*tid, std::chrono::milliseconds(100)));
}

TEST(VirtualDesktop, UserTypingAndKeysGoToTheForegroundWindow) {
  vd::reset();
  HWND a = vd::open_window({.title = u"a"});
  HWND b = vd::open_window({.title = u"b"});
  // The window opened last is in front, so this text goes to b; what was delivered stays with b
  // after the foreground moves to a.
  vd::type_text(u"zu b");
  vd::set_foreground(a);
  vd::tap(VK_RETURN);
  EXPECT_EQ(vd::received_text(b), u"zu b");
  auto items = vd::received(a);
  // One tap gives two items, the press and then the release.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].kind, vd::ReceivedItem::Kind::Key);
  EXPECT_EQ(items[0].vk, VK_RETURN);
  EXPECT_TRUE(items[0].down);
  vd::clear_received(a);
  EXPECT_TRUE(vd::received(a).empty());

  vd::press_chord({VK_CONTROL, VK_SHIFT});
  EXPECT_TRUE(vd::is_key_down(VK_SHIFT));
  vd::release_all_keys();
  EXPECT_FALSE(vd::is_key_down(VK_CONTROL));
  EXPECT_FALSE(vd::is_key_down(VK_SHIFT));
}
