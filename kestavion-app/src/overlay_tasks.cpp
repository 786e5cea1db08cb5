// The overlay-state and audio-level tasks.
#include "kestavion_app/overlay.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_base/runtime.hpp"

#include <cmath>

namespace kestavion_app {

namespace klog = kestavion_base::log;

namespace {

constexpr std::string_view kTarget = "kestavion_app";

// Shows the overlay for a dictation state: re-asserted in place when already visible, otherwise
// moved under the cursor first, so it stays put for the whole dictation.
void show_overlay(OverlayHost& host) {
  if (!host.has_overlay()) {
    klog::warn(kTarget, "get_webview_window('overlay') lieferte None");
    return;
  }
  const auto visible = host.overlay_is_visible();
  if (visible && *visible) {
    if (auto shown = host.overlay_show(); !shown) {
      klog::warn(kTarget, "Overlay show() (re-assert) fehlgeschlagen", {{"error", shown.error()}});
    }
  } else {
    const auto [x, y] = compute_overlay_position(host);
    if (auto moved = host.overlay_set_position(x, y); !moved) {
      klog::warn(kTarget, "Overlay set_position vor show() fehlgeschlagen", {{"error", moved.error()}});
    }
    if (auto shown = host.overlay_show(); !shown) {
      klog::warn(kTarget, "Overlay show() fehlgeschlagen", {{"error", shown.error()}});
    } else {
      klog::info(kTarget, "Overlay-Fenster eingeblendet", {{"x", x}, {"y", y}});
    }
  }
  (void)host.overlay_set_always_on_top(true);
  (void)host.overlay_set_ignore_cursor_events(true);
}

// After the delay, on the main thread: hides only when no state was shown since the snapshot.
// Comparing there, right before the hide, keeps a late hide from undoing a newer dictation's show,
// whose window requests run on the same thread.
void delayed_overlay_hide(const std::shared_ptr<OverlayHost>& host,
                          const std::shared_ptr<std::atomic<std::uint64_t>>& generation, std::uint64_t snapshot,
                          const OverlayTimer& timer) {
  timer(kOverlayHideDelay, [host, generation, snapshot] {
    host->post_main([host, generation, snapshot] {
      if (generation->load() == snapshot && host->has_overlay()) (void)host->overlay_hide();
    });
  });
}

}  // namespace

OverlayTimer runtime_timer() {
  return [](std::chrono::milliseconds delay, std::function<void()> task) {
    kestavion_base::Runtime::shared().after(delay, std::move(task));
  };
}

ordered_json audio_level_payload(float level) {
  ordered_json payload = ordered_json::object();
  payload["level"] = std::isfinite(level) ? ordered_json(kestavion_base::json::f32(level)) : ordered_json(nullptr);
  return payload;
}

void run_overlay_state_task(std::shared_ptr<OverlayHost> host,
                            kestavion_base::BroadcastReceiver<kestavion_core::PipelineStateEvent> states,
                            std::shared_ptr<std::atomic<std::uint64_t>> generation, OverlayTimer timer) {
  for (;;) {
    auto received = states.recv();
    if (received.lagged > 0) {
      klog::warn(kTarget, "overlay event receiver lagged", {{"skipped", received.lagged}});
      continue;
    }
    if (received.closed || !received.value) {
      klog::info(kTarget, "pipeline state broadcast channel closed");
      return;
    }
    const auto& event = *received.value;
    klog::info(kTarget, "pipeline state -> overlay", {{"state", event.state}});
    if (event.state != "idle") {
      // Counted before the window requests, so a hide already waiting on the main thread sees the
      // newer state and leaves the overlay alone.
      generation->fetch_add(1);
      show_overlay(*host);
    }
    if (auto emitted = host->emit("pipeline-state", event.to_json()); !emitted) {
      klog::warn(kTarget, "emit pipeline-state fehlgeschlagen", {{"error", emitted.error()}});
    }
    if (event.state == "idle" || event.state == "error") {
      delayed_overlay_hide(host, generation, generation->load(), timer);
    }
  }
}

void run_audio_level_task(std::shared_ptr<OverlayHost> host, kestavion_base::BroadcastReceiver<float> levels) {
  for (;;) {
    auto received = levels.recv();
    if (received.lagged > 0) continue;
    if (received.closed || !received.value) return;
    (void)host->emit("audio-level", audio_level_payload(*received.value));
  }
}

}  // namespace kestavion_app
