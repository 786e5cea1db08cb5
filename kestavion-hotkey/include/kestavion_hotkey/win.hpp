#pragma once
// The push-to-talk hotkey thread. A Standard binding is registered with Windows under id 1 on the
// thread's own message queue and its release is found by polling the main key; a ModifierOnly
// binding (such as Ctrl + Win) is watched by polling the listed modifiers every 10 ms while any of
// them is down, and otherwise the thread waits for keyboard input (raw input to a message-only
// window). Between passes the thread waits on its queue, so an idle binding costs no wake-ups. The
// thread sends Pressed/Released; the binding can be changed while it runs, and a failed change puts
// the previous binding back.
//
//   auto ptt = PushToTalkHotkeyController::start({{"Ctrl", "Win"}, ""});   // blocks until registered
//   auto events = ptt->take_event_receiver();                               // once
//   ptt->rebind({{"Ctrl", "Alt"}, "F8"});                                   // blocks until answered
//
// Calls on one controller must be serialised by its owner (one rebind outstanding at a time).
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "kestavion_base/channel.hpp"
#include "kestavion_hotkey/bounded_channel.hpp"
#include "kestavion_hotkey/hotkey_config.hpp"
#include "kestavion_hotkey/hotkey_spec.hpp"

namespace kestavion_hotkey {

inline constexpr int kPushToTalkHotkeyId = 1;

using HotkeyResult = std::expected<void, HotkeyError>;

struct RebindRequest {
  HotkeyConfig binding;
  BoundedSender<HotkeyResult> reply;
};

class PushToTalkHotkeyController {
 public:
  // Parses the binding (nothing starts on error), starts the forwarder and the hotkey thread and
  // waits for the thread's first registration.
  static std::expected<PushToTalkHotkeyController, HotkeyError> start(const HotkeyConfig& binding);

  HotkeyResult rebind(const HotkeyConfig& binding);

  // The controller event channel's receiving end the first time, nothing afterwards.
  std::optional<kestavion_base::Receiver<HotkeyEvent>> take_event_receiver();

 private:
  struct EventSlot {
    std::mutex mutex;
    std::optional<kestavion_base::Receiver<HotkeyEvent>> receiver;
  };
  PushToTalkHotkeyController(BoundedSender<RebindRequest> commands, kestavion_base::Receiver<HotkeyEvent> events);

  BoundedSender<RebindRequest> commands_;
  std::unique_ptr<EventSlot> events_;
};

// Only on the hotkey thread: a hotkey registered without a window belongs to the registering
// thread's queue. Returns the binding now in force.
std::expected<HotkeySpec, HotkeyError> activate_push_to_talk_binding(const HotkeyConfig& binding);

// Body of the hotkey thread.
void push_to_talk_loop(kestavion_base::Sender<HotkeyEvent> events, BoundedReceiver<RebindRequest> commands,
                       BoundedSender<HotkeyResult> ack, HotkeyConfig binding);

// Body of the forwarder thread: moves events in order until either side is gone.
void forward_win32_hotkey_events(kestavion_base::Receiver<HotkeyEvent> win32_events,
                                 kestavion_base::Sender<HotkeyEvent> controller_events);

}  // namespace kestavion_hotkey
