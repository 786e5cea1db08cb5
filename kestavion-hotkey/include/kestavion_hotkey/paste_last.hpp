#pragma once
// The paste-last hotkey: its own thread and message queue, id 0x5503 registered with MOD_NOREPEAT, one
// `PasteLast` event per press and no release. New bindings are sent to the running thread, which
// registers them itself; the caller learns only of parse errors and of a thread that has gone.
//
//   auto ctl = PasteLastHotkeyController::spawn(binding);  // returns at once
//   auto events = ctl.take_event_receiver();            // once
//   ctl.set_binding(std::nullopt);                      // removes the binding
#include <expected>
#include <optional>

#include "kestavion_hotkey/press_hotkey.hpp"

namespace kestavion_hotkey {

inline constexpr int kPasteLastHotkeyId = 0x5503;

class PasteLastHotkeyController {
 public:
  // Starts the thread with the initial binding (a missing one or one without a key registers
  // nothing). Never fails: Windows' answer is only logged.
  static PasteLastHotkeyController spawn(std::optional<HotkeyConfig> initial);

  // A present binding with a key is parsed first (its error is returned, nothing is sent); then the
  // command waits for the single slot. Thread error when the thread has exited.
  std::expected<void, HotkeyError> set_binding(std::optional<HotkeyConfig> binding);

  std::optional<kestavion_base::Receiver<HotkeyEvent>> take_event_receiver();

 private:
  explicit PasteLastHotkeyController(detail::PressHotkeyController inner) : inner_(std::move(inner)) {}
  detail::PressHotkeyController inner_;
};

// Only on the paste-last thread.
std::expected<void, HotkeyError> register_paste_last_hotkey(const HotkeyConfig& binding);

// Body of the paste-last thread.
void paste_last_hotkey_loop(BoundedReceiver<PressHotkeyCommand> commands, kestavion_base::Sender<HotkeyEvent> events,
                            std::optional<HotkeyConfig> initial);

}  // namespace kestavion_hotkey
