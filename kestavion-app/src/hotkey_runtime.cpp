/*
 * Starts the push-to-talk controller on the first registration and rebinds that same controller on
 * later ones, while its key events travel through a named detached thread into the sink. One mutex
 * covers both the check and the start, so two callers cannot each start a controller. HotkeyStatus
 * keeps its snapshot behind a shared lock: writers replace it whole and readers get a copy.
 */
#include "kestavion_app/hotkey_runtime.hpp"

#include "kestavion_base/thread.hpp"

namespace kestavion_app {

std::expected<void, HotkeyError> HotkeyRuntime::register_binding(const HotkeyConfig& binding) {
  std::lock_guard lock(mutex_);
  if (controller_) return controller_->rebind(binding);
  auto started = kestavion_hotkey::PushToTalkHotkeyController::start(binding);
  // A failed start leaves controller_ empty, so the next call tries a fresh start.
  if (!started) return std::unexpected(started.error());
  if (auto source = started->take_event_receiver()) {
    spawn_forwarder_thread(ForwarderKind::PushToTalk, std::move(*source), events_);
  }
  controller_.emplace(std::move(*started));
  return {};
}

bool HotkeyRuntime::started() const {
  std::lock_guard lock(mutex_);
  return controller_.has_value();
}

void HotkeyStatus::set(std::optional<std::string> warning) { store({true, std::move(warning)}); }

void HotkeyStatus::store(HotkeyStatusSnapshot value) {
  std::unique_lock lock(mutex_);
  value_ = std::move(value);
}

HotkeyStatusSnapshot HotkeyStatus::snapshot() const {
  std::shared_lock lock(mutex_);
  return value_;
}

void forwarder_thread(HotkeyEventReceiver source, HotkeyEventSender sink) {
  kestavion_hotkey::forward_win32_hotkey_events(std::move(source), std::move(sink));
}

void spawn_forwarder_thread(ForwarderKind kind, HotkeyEventReceiver source, HotkeyEventSender sink) {
  const char* name = kind == ForwarderKind::PushToTalk ? "kv-fwd-ptt"
                     : kind == ForwarderKind::Toggle   ? "kv-fwd-toggle"
                                                       : "kv-fwd-paste";
  kestavion_base::spawn_detached(name, [source = std::move(source), sink = std::move(sink)]() mutable {
    forwarder_thread(std::move(source), std::move(sink));
  });
}

}  // namespace kestavion_app
