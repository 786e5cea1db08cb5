// The overlay: its position on the monitors of the virtual desktop, the overlay-state task driven
// with a manual clock and a recording host, and the audio-level task.
#include "kestavion_app/overlay.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_platform/virtual_desktop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

using namespace kestavion_app;
namespace vd = kestavion_platform::virtual_desktop;
namespace win32 = kestavion_platform::win32;
namespace klog = kestavion_base::log;
using kestavion_core::PipelineStateEvent;
using namespace std::chrono_literals;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each row: the monitors (the first is primary), the cursor, and the expected corner.
TEST(OverlayPosition, MonitorUnderTheCursor) {
  struct Monitor {
    win32::RECT rect;
    win32::UINT dpi;
  };
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;
    std::optional<std::pair<double, double>> cursor;
    std::pair<double, double> expected;
  };
  const Monitor primary{{0, 0, 1920, 1080}, 96};
  // The expected corner is in units of 96 dpi: every figure is the monitor's edge or middle
  // divided by dpi / 96, less 75 across (from the middle) and 120 up (from the bottom edge). The
  // 1920 x 1080 primary gives 1920 / 2 - 75 = 885 and 1080 - 120 = 960; at 144 dpi the scale is
  // 1.5, so 1440 / 1.5 - 120 = 840. The left monitor's middle is -960, hence -1035.
  const Case cases[] = {
      {"primary", {primary}, std::pair{960.0, 540.0}, {885, 960}},
      {"second monitor left of the primary", {primary, {{-1920, 0, 0, 1080}, 96}}, std::pair{-500.0, 10.0}, {-1035, 960}},
      {"150 percent", {{{0, 0, 2560, 1440}, 144}}, std::pair{5.0, 5.0}, {2560 / 1.5 / 2 - 75, 840}},
      {"cursor unknown", {primary, {{-1920, 0, 0, 1080}, 96}}, std::nullopt, {885, 960}},
      {"cursor outside every monitor", {primary, {{-1920, 0, 0, 1080}, 96}}, std::pair{5000.0, 5000.0}, {885, 960}},
      // NaN reads as 0, which lies on the monitor below the primary; huge values saturate and fall
      // outside every monitor.
      {"NaN is 0", {primary, {{0, 1080, 1920, 2160}, 96}}, std::pair{kNaN, 1500.0}, {885, 2040}},
      {"huge values saturate", {primary, {{0, 1080, 1920, 2160}, 96}}, std::pair{1e300, 1500.0}, {885, 960}},
      {"huge negative values saturate", {primary, {{0, 1080, 1920, 2160}, 96}}, std::pair{-1e300, 1500.0}, {885, 960}},
  };
  for (const auto& c : cases) {
    vd::reset();
    vd::clear_monitors();
    for (const auto& m : c.monitors) vd::add_monitor({.rect = m.rect, .dpi = m.dpi});
    const auto [x, y] = compute_overlay_position(c.cursor);
    // The 150 percent row has no exact binary value (2560 / 1.5), so the comparison allows a few
    // units in the last place.
    EXPECT_DOUBLE_EQ(x, c.expected.first) << c.name;
    EXPECT_DOUBLE_EQ(y, c.expected.second) << c.name;
  }
}

TEST(OverlayPosition, UnreadableMonitorAndMissingDpiFunction) {
  vd::reset();
  vd::clear_monitors();
  vd::add_monitor({.rect = {0, 0, 2560, 1440}, .dpi = 144});
  vd::fail("GetMonitorInfoW", win32::ERROR_INVALID_MONITOR_HANDLE);
  // With no monitor rectangle the position is worked out from zeros: 0 / 2 - 75 and 0 - 120. The
  // caller still gets a position instead of an error.
  EXPECT_EQ(compute_overlay_position(std::pair{5.0, 5.0}), (std::pair{-75.0, -120.0}));
  vd::fail("LoadLibraryW", win32::ERROR_MOD_NOT_FOUND);
  // Without the library the scale falls back to 1 although the monitor has 144 dpi: 2560 / 2 - 75
  // = 1205 and 1440 - 120 = 1320. These figures also need the real rectangle, so the failure set
  // for GetMonitorInfoW must be used up by the call before.
  EXPECT_EQ(compute_overlay_position(std::pair{5.0, 5.0}), (std::pair{1205.0, 1320.0}));
  vd::reset();
}

// The shell as the tasks see it: records every request, queues main-thread work until pumped.
class RecordingHost : public OverlayHost {
 public:
  // Records the event before it looks at emit_error, so a failing emit still counts for
  // wait_emits() and shows in emitted().
  std::expected<void, std::string> emit(std::string_view event, const ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back(std::string(event) + " " + kestavion_base::json::dump(payload));
    changed_.notify_all();
    if (emit_error) return std::unexpected(*emit_error);
    return {};
  }
  // Only queues the work. The test decides when it runs, which lets it place a hide before or
  // after a newer state's show.
  void post_main(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    main_queue_.push_back(std::move(fn));
  }
  bool has_overlay() override { return overlay_exists; }
  std::expected<bool, std::string> overlay_is_visible() override { return visible_; }
  std::expected<void, std::string> overlay_show() override {
    record("show");
    visible_ = true;
    return {};
  }
  std::expected<void, std::string> overlay_hide() override {
    record("hide");
    visible_ = false;
    return {};
  }
  std::expected<void, std::string> overlay_set_position(double x, double y) override {
    // fmt prints a whole double without a fraction, so 885.0 is recorded as "885".
    record(fmt::format("position {} {}", x, y));
    return {};
  }
  std::expected<void, std::string> overlay_set_always_on_top(bool on) override {
    record(on ? "on top" : "not on top");
    return {};
  }
  std::expected<void, std::string> overlay_set_ignore_cursor_events(bool ignore) override {
    record(ignore ? "click-through" : "clickable");
    return {};
  }
  // A fixed point on the primary monitor, the same as in the "primary" row above; it is where the
  // "position 885 960" in the task tests comes from.
  std::optional<std::pair<double, double>> cursor_position() override { return std::pair{960.0, 540.0}; }

  // Runs what was posted to the main thread so far.
  void pump_main() {
    // The queue is swapped out under the lock and run after it is released: the callables call
    // overlay_hide() and the like, which take the same non-recursive mutex and would deadlock.
    // Work posted while they run waits for the next pump.
    std::vector<std::function<void()>> queued;
    {
      std::lock_guard lock(mutex_);
      queued.swap(main_queue_);
    }
    for (auto& f : queued) f();
  }
  // Counts all emits since the host was made, not new ones, and gives false after 10 s so that a
  // stuck task fails the test instead of hanging it.
  bool wait_emits(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return emitted_.size() >= n; });
  }
  // Empties the list as it returns it, so each check sees just the requests made since the last
  // one. Callers rely on this to tell a first show from a repeated one.
  std::vector<std::string> take_requests() {
    std::lock_guard lock(mutex_);
    return std::exchange(requests_, {});
  }
  std::vector<std::string> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  bool visible() const { return visible_; }

  std::atomic<bool> overlay_exists{true};
  // Not guarded by the mutex, so tests set it before the task's thread starts; starting the thread
  // makes the value visible there.
  std::optional<std::string> emit_error;

 private:
  void record(std::string r) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> emitted_;
  std::vector<std::string> requests_;
  std::vector<std::function<void()>> main_queue_;
  // Atomic because the task's thread and the test's thread both touch it without the lock.
  std::atomic<bool> visible_{false};
};

// A clock that moves only when told; due callables run on the test's thread.
class ManualTimer {
 public:
  // The returned callable keeps a pointer to this object, so the clock must outlive the task that
  // holds it. The due time is fixed at the moment of the call, from now_ as it stands then.
  OverlayTimer timer() {
    return [this](std::chrono::milliseconds delay, std::function<void()> f) {
      std::lock_guard lock(mutex_);
      pending_.emplace(now_ + delay, std::move(f));
      ++scheduled_;
      changed_.notify_all();
    };
  }
  // Waits until `n` callables were scheduled in all.
  bool wait_scheduled(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return scheduled_ >= n; });
  }
  void advance(std::chrono::milliseconds d) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += d;
      // A callable due exactly now runs: one scheduled at 0 for 1500 ms stays after
      // advance(1499ms) and goes with one more millisecond. Equal due times keep the order of
      // scheduling, as a multimap inserts behind equal keys.
      while (!pending_.empty() && pending_.begin()->first <= now_) {
        due.push_back(std::move(pending_.begin()->second));
        pending_.erase(pending_.begin());
      }
    }
    // Run without the lock, since a callable may schedule another one, which locks the mutex
    // again. Such a new one waits for the next advance(), even with no delay.
    for (auto& f : due) f();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int scheduled_ = 0;
  std::chrono::milliseconds now_{0};
  std::multimap<std::chrono::milliseconds, std::function<void()>> pending_;
};

PipelineStateEvent state_event(const char* state) {
  PipelineStateEvent e;
  e.state = state;
  e.persona_name = "Standard";
  e.persona_id = "standard";
  e.rewrite_provider = "noop";
  return e;
}

class OverlayStateTask : public ::testing::Test {
 protected:
  OverlayStateTask() : states(kestavion_core::kPipelineStateCapacity) { vd::reset(); }
  // A test that stops at a failed ASSERT leaves the thread running, and destroying a joinable
  // std::thread ends the process. Joining here also comes before the clock and the other members
  // the task uses are destroyed.
  ~OverlayStateTask() override {
    if (task.joinable()) finish();
  }

  void start() {
    task = std::thread([this, rx = states.subscribe()]() mutable {  // subscribed before the thread runs
      run_overlay_state_task(host, std::move(rx), generation, clock.timer());
    });
  }
  // Sends a state and waits until the task has handled it (emitted it, and scheduled its hide).
  void send(const char* state) {
    // Taken before the send: counted afterwards, the task might already have emitted the state,
    // and the wait for one more would time out.
    const auto n = host->emitted().size();
    states.send(state_event(state));
    ASSERT_TRUE(host->wait_emits(n + 1)) << state;
    // Only these two states schedule a hide. Without this wait a test could advance the clock
    // before the task has called the timer, and the hide would be due later than the test assumes.
    if (std::string_view(state) == "idle" || std::string_view(state) == "error") {
      ASSERT_TRUE(clock.wait_scheduled(++hides_)) << state;
    }
  }
  int hides_ = 0;
  // The broadcast has to go before the join, because the task returns only once its channel is
  // closed; the other way round join() would block forever.
  void finish() {
    states = kestavion_core::PipelineStateBroadcast(1);  // the last sender of the old broadcast goes
    task.join();
  }

  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  ManualTimer clock;
  kestavion_core::PipelineStateBroadcast states;
  std::thread task;
  klog::ScopedCapture logs;
};

}  // namespace

TEST_F(OverlayStateTask, ShownAtTheStartKeptInPlaceHiddenAfterIdle) {
  start();
  send("recording");
  // Checked straight after send(), without pump_main(): the show requests are made by the task
  // itself before it emits, while the hide goes through the main-thread queue.
  EXPECT_EQ(host->take_requests(), (std::vector<std::string>{"position 885 960", "show", "on top", "click-through"}));
  send("transcribing");
  send("injecting");
  // No "position" here: the overlay is already visible, so it is shown again without being moved.
  EXPECT_EQ(host->take_requests(), (std::vector<std::string>{"show", "on top", "click-through", "show", "on top", "click-through"}));
  send("idle");
  EXPECT_TRUE(host->take_requests().empty());

  clock.advance(1499ms);
  host->pump_main();
  EXPECT_TRUE(host->visible());
  clock.advance(1ms);
  host->pump_main();
  EXPECT_EQ(host->take_requests(), std::vector<std::string>{"hide"});

  const auto emitted = host->emitted();
  ASSERT_EQ(emitted.size(), 4u);
  // The whole text is compared, which pins the order of the fields, "0.0" for a whole number and
  // null for the two detected values that were not set.
  EXPECT_EQ(emitted[0],
            R"(pipeline-state {"state":"recording","persona_name":"Standard","persona_id":"standard","rewrite_enabled":false,)"
            R"("rewrite_provider":"noop","rewrite_model":"","audio_duration_s":0.0,"error_message":"","detected_category":null,)"
            R"("detected_exe":null})");
  EXPECT_EQ(emitted[3].substr(0, 33), R"(pipeline-state {"state":"idle","p)");
  EXPECT_TRUE(logs.contains(klog::Level::Info, "Overlay-Fenster eingeblendet", "kestavion_app"));
  EXPECT_TRUE(logs.contains(klog::Level::Info, "pipeline state -> overlay", "kestavion_app"));
  // The closing message is written as the task ends, so it can be checked reliably only after the
  // join.
  finish();
  EXPECT_TRUE(logs.contains(klog::Level::Info, "pipeline state broadcast channel closed"));
}

TEST_F(OverlayStateTask, ANewDictationWithinTheDelayKeepsTheOverlay) {
  start();
  send("recording");
  send("idle");
  // The idle came at 0, so its hide is due at 1500. The new recording comes at 1000, and the next
  // 500 ms make the first hide run while it is already out of date.
  clock.advance(1000ms);
  send("recording");
  clock.advance(500ms);  // the first hide is due now
  host->pump_main();
  EXPECT_TRUE(host->visible());
  EXPECT_EQ(host->take_requests(),
            (std::vector<std::string>{"position 885 960", "show", "on top", "click-through", "show", "on top", "click-through"}));
}

// The hide's timer ran before the new state arrived, but its request reaches the main thread only
// after the new state's show: it must not hide the new dictation's overlay.
TEST_F(OverlayStateTask, ALateHideCannotUndoANewerRecording) {
  start();
  send("recording");
  send("idle");
  clock.advance(1500ms);  // the hide is now queued for the main thread
  send("recording");
  host->pump_main();
  EXPECT_TRUE(host->visible());
  EXPECT_EQ(std::ranges::count(host->take_requests(), std::string("hide")), 0);

  // Sent at 1500, so its hide is due at 3000. This shows that dropping the outdated hide does not
  // block later ones.
  send("error");  // shows the error, then hides it 1.5 s later
  clock.advance(1500ms);
  host->pump_main();
  EXPECT_FALSE(host->visible());
}

TEST_F(OverlayStateTask, LagIsReportedAndTheHeldStatesAreEmittedInOrder) {
  auto rx = states.subscribe();  // subscribed before the task runs, so the task starts behind
  // The channel holds 16 states, so of 19 the first three are dropped. The oldest one left has i =
  // 3, which is odd and therefore "transcribing".
  for (int i = 0; i < 19; ++i) states.send(state_event(i % 2 ? "transcribing" : "recording"));
  task = std::thread([this, rx = std::move(rx)]() mutable {
    run_overlay_state_task(host, std::move(rx), generation, clock.timer());
  });
  ASSERT_TRUE(host->wait_emits(16));
  // Kept in a local because the iterator found below points into it.
  const auto records = logs.records();
  const auto lag = std::ranges::find_if(records, [](const auto& r) { return r.message == "overlay event receiver lagged"; });
  ASSERT_NE(lag, records.end());
  EXPECT_EQ(lag->field("skipped"), "3");
  EXPECT_EQ(host->emitted()[0].substr(0, 39), R"(pipeline-state {"state":"transcribing",)");  // the 4th sent
  // Each of the 16 handled states is a recording or transcribing one, and each raises the
  // generation by one.
  EXPECT_EQ(generation->load(), 16u);
}

TEST_F(OverlayStateTask, WithoutOverlayWindowStatesAreStillEmitted) {
  host->overlay_exists = false;
  host->emit_error = "webview gone";
  start();
  send("recording");
  send("idle");
  clock.advance(1500ms);
  host->pump_main();
  EXPECT_TRUE(host->take_requests().empty());
  // The recording raised the generation even without a window; the idle did not.
  EXPECT_EQ(generation->load(), 1u);
  EXPECT_TRUE(logs.contains(klog::Level::Warn, "get_webview_window('overlay') lieferte None"));
  EXPECT_TRUE(logs.contains(klog::Level::Warn, "emit pipeline-state fehlgeschlagen"));
}

TEST(AudioLevel, PayloadsInShortestFormNullWhenNotFinite) {
  // The level must be written as the shortest text for a float: 0.3f widened to double would come
  // out as 0.30000001192092896. JSON has no NaN or infinity, so both become null.
  const std::pair<float, const char*> cases[] = {
      {0.25f, R"({"level":0.25})"},
      {0.3f, R"({"level":0.3})"},
      {0.0f, R"({"level":0.0})"},
      {1e-7f, R"({"level":1e-07})"},
      {std::numeric_limits<float>::quiet_NaN(), R"({"level":null})"},
      {std::numeric_limits<float>::infinity(), R"({"level":null})"},
  };
  for (const auto& [level, expected] : cases) EXPECT_EQ(kestavion_base::json::dump(audio_level_payload(level)), expected);
}

TEST(AudioLevel, TaskEmitsEveryLevelUntilTheBroadcastCloses) {
  auto host = std::make_shared<RecordingHost>();
  host->emit_error = "ignored";
  // An optional, so that reset() can destroy the broadcast in mid-test and so end the task;
  // otherwise join() would wait forever.
  std::optional<kestavion_core::AudioLevelBroadcast> levels(std::in_place, kestavion_core::kAudioLevelCapacity);
  std::thread task([host, rx = levels->subscribe()]() mutable { run_audio_level_task(host, std::move(rx)); });
  levels->send(0.5f);
  levels->send(std::numeric_limits<float>::quiet_NaN());
  // Both levels are awaited before the broadcast closes, so the test does not depend on what
  // happens to values still unread at that point.
  ASSERT_TRUE(host->wait_emits(2));
  levels.reset();
  task.join();
  EXPECT_EQ(host->emitted(), (std::vector<std::string>{R"(audio-level {"level":0.5})", R"(audio-level {"level":null})"}));
}
