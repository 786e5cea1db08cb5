#pragma once
// The dictation hotkey's owner, its status for the pages, and the forwarder threads that move the
// events of the three hotkey threads into the one channel the pipeline reads.
//
//   auto [events_tx, events_rx] = kestavion_base::make_channel<HotkeyEvent>();   // HotkeyEventChannel
//   auto runtime = std::make_shared<HotkeyRuntime>(events_tx);
//   runtime->register_binding({{"Ctrl", "Win"}, ""});  // first success starts thread and forwarder
//   runtime->register_binding({{"Ctrl", "Alt"}, "F8"});  // afterwards: re-binds the running thread
//   spawn_forwarder_thread(ForwarderKind::Toggle, *toggle.take_event_receiver(), events_tx);
#include "kestavion_base/channel.hpp"
#include "kestavion_hotkey/hotkey_config.hpp"
#include "kestavion_hotkey/hotkey_spec.hpp"
#include "kestavion_hotkey/win.hpp"

#include <expected>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace kestavion_app {

using kestavion_hotkey::HotkeyConfig;
using kestavion_hotkey::HotkeyError;
using kestavion_hotkey::HotkeyEvent;
using HotkeyEventSender = kestavion_base::Sender<HotkeyEvent>;
using HotkeyEventReceiver = kestavion_base::Receiver<HotkeyEvent>;

class HotkeyRuntime {
 public:
  explicit HotkeyRuntime(HotkeyEventSender events) : events_(std::move(events)) {}
  HotkeyRuntime(const HotkeyRuntime&) = delete;
  HotkeyRuntime& operator=(const HotkeyRuntime&) = delete;

  // Without a push-to-talk thread: starts it with the binding and, on success, its forwarder into
  // the event channel; a failed start leaves the runtime empty, so the next call starts afresh.
  // With a thread: re-binds it. Blocks (holding the runtime's lock) until the thread answers.
  std::expected<void, HotkeyError> register_binding(const HotkeyConfig& binding);

  // Whether the push-to-talk thread has been started.
  bool started() const;

 private:
  HotkeyEventSender events_;
  mutable std::mutex mutex_;
  std::optional<kestavion_hotkey::PushToTalkHotkeyController> controller_;
};

// What the application information reports about the dictation hotkey.
struct HotkeyStatusSnapshot {
  bool registered = false;
  std::optional<std::string> warning;

  bool operator==(const HotkeyStatusSnapshot&) const = default;
};

class HotkeyStatus {
 public:
  // registered = true and the warning replaced (none clears it).
  void set(std::optional<std::string> warning);
  // Both values at once (start-up's outcome).
  void store(HotkeyStatusSnapshot value);
  HotkeyStatusSnapshot snapshot() const;

 private:
  mutable std::shared_mutex mutex_;
  HotkeyStatusSnapshot value_;
};

enum class ForwarderKind { PushToTalk, Toggle, PasteLast };

// Thread body: moves events from a hotkey controller's channel into the HotkeyEventChannel, one at
// a time and in order, until either side is gone.
void forwarder_thread(HotkeyEventReceiver source, HotkeyEventSender sink);

// Starts forwarder_thread on a named, detached thread; a thread that cannot be created ends the
// process.
void spawn_forwarder_thread(ForwarderKind kind, HotkeyEventReceiver source, HotkeyEventSender sink);

}  // namespace kestavion_app
