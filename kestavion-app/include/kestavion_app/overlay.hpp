#pragma once
// The overlay (the status pill shown during a dictation) and the two tasks that carry the
// pipeline's published changes to the pages: every state change is emitted as "pipeline-state"
// and shows, positions or (1.5 s after idle or error) hides the overlay window; every input level
// is emitted as "audio-level".
//
// The tasks talk to the window shell only through OverlayHost, so the shell's adapter and a test
// double serve alike:
//
//   auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
//   std::thread([&] { run_overlay_state_task(host, std::move(state_rx), generation, runtime_timer()); });
//   std::thread([&] { run_audio_level_task(host, std::move(level_rx)); });
//
// Both loops block on their broadcast until it closes, so each wants a thread of its own (or a
// runtime worker it may keep).
#include "kestavion_base/broadcast.hpp"
#include "kestavion_base/json.hpp"
#include "kestavion_core/pipeline.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestavion_app {

using kestavion_base::json::ordered_json;

// The window shell as the overlay tasks see it. Window requests go to the window labelled
// "overlay" and are carried out on the shell's main thread; each returns an error text on failure.
class OverlayHost {
 public:
  virtual ~OverlayHost() = default;

  // Sends an event with its payload to every window and listener.
  virtual std::expected<void, std::string> emit(std::string_view event, const ordered_json& payload) = 0;
  // Runs `fn` on the shell's main thread, after what is already queued there.
  virtual void post_main(std::function<void()> fn) = 0;

  // Whether the overlay window exists.
  virtual bool has_overlay() = 0;
  virtual std::expected<bool, std::string> overlay_is_visible() = 0;
  virtual std::expected<void, std::string> overlay_show() = 0;
  virtual std::expected<void, std::string> overlay_hide() = 0;
  // Logical coordinates.
  virtual std::expected<void, std::string> overlay_set_position(double x, double y) = 0;
  virtual std::expected<void, std::string> overlay_set_always_on_top(bool on) = 0;
  virtual std::expected<void, std::string> overlay_set_ignore_cursor_events(bool ignore) = 0;

  // The cursor in physical pixels; none when the shell cannot tell.
  virtual std::optional<std::pair<double, double>> cursor_position() = 0;
};

// Runs a callable once after a delay (the shared runtime's timer in the program, a manual clock in
// tests).
using OverlayTimer = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
OverlayTimer runtime_timer();

inline constexpr double kOverlayWidth = 150.0;
inline constexpr double kOverlayHeight = 32.0;
inline constexpr std::chrono::milliseconds kOverlayHideDelay{1500};

// The overlay's top-left corner in logical coordinates: centred horizontally on the monitor under
// the cursor (the primary monitor when the cursor is unknown or outside every monitor), its
// bottom edge 88 logical pixels above the monitor's bottom edge. Never fails.
std::pair<double, double> compute_overlay_position(std::optional<std::pair<double, double>> cursor);
std::pair<double, double> compute_overlay_position(OverlayHost& host);

// {"level": <shortest f32 form>}, null when the level is not finite.
ordered_json audio_level_payload(float level);

// Until the broadcast closes: logs, shows and positions the overlay for every state but idle,
// emits "pipeline-state", and after idle or error schedules a hide that applies only when no
// newer state arrived in between (checked on the main thread right before hiding).
void run_overlay_state_task(std::shared_ptr<OverlayHost> host,
                            kestavion_base::BroadcastReceiver<kestavion_core::PipelineStateEvent> states,
                            std::shared_ptr<std::atomic<std::uint64_t>> generation, OverlayTimer timer);

// Until the broadcast closes: emits "audio-level" for every level; lag and emit failures are
// ignored.
void run_audio_level_task(std::shared_ptr<OverlayHost> host, kestavion_base::BroadcastReceiver<float> levels);

}  // namespace kestavion_app
