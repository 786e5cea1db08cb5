#pragma once
// The toggle hotkey: its own thread and message queue, id 0x5502 registered with MOD_NOREPEAT, one
// `Toggle` event per press and no release. New bindings are sent to the running thread, which
// registers them itself; the caller learns only of parse errors and of a thread that has gone.
//
//   auto ctl = ToggleHotkeyController::spawn(binding);  // returns at once
//   auto events = ctl.take_event_receiver();            // once
//   ctl.set_binding(std::nullopt);                      // removes the binding
#include <expected>
#include <optional>

#include "kestavion_hotkey/press_hotkey.hpp"

namespace kestavion_hotkey {

inline constexpr int kToggleHotkeyId = 0x5502;

class ToggleHotkeyController {
 public:
  // Starts the thread with the initial binding (a missing one or one without a key registers
  // nothing). Never fails: Windows' answer is only logged.
  static ToggleHotkeyController spawn(std::optional<HotkeyConfig> initial);

  // A present binding with a key is parsed first (its error is returned, nothing is sent); then the
  // command waits for the single slot. Thread error when the thread has exited.
  std::expected<void, HotkeyError> set_binding(std::optional<HotkeyConfig> binding);

  std::optional<kestavion_base::Receiver<HotkeyEvent>> take_event_receiver();

 private:
  explicit ToggleHotkeyController(detail::PressHotkeyController inner) : inner_(std::move(inner)) {}
  detail::PressHotkeyController inner_;
};

// Only on the toggle thread.
std::expected<void, HotkeyError> register_toggle_hotkey(const HotkeyConfig& binding);

// Body of the toggle thread.
void toggle_hotkey_loop(BoundedReceiver<PressHotkeyCommand> commands, kestavion_base::Sender<HotkeyEvent> events,
                        std::optional<HotkeyConfig> initial);

}  // namespace kestavion_hotkey
