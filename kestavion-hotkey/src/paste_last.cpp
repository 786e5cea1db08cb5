/*
 * Binds the shared press-hotkey thread and controller to the paste-last id, event and texts. Each
 * function passes its arguments on with the same traits, so registration, rebinding and the
 * message loop behave just as they do for the toggle twin.
 */
#include "kestavion_hotkey/paste_last.hpp"

namespace kestavion_hotkey {

namespace {
// Initialised by position, so the order must follow PressHotkeyTraits. It needs static lifetime:
// the controller keeps a pointer to it and the detached thread a reference.
constexpr detail::PressHotkeyTraits kTraits{
    kPasteLastHotkeyId,
    HotkeyEvent::PasteLast,
    "kestavion_hotkey::paste_last",
    "paste-last",
    "kv-hk-paste",
    "Paste-Last-Hotkey braucht eine Haupttaste (nicht nur Modifier)",
    "paste-last RegisterHotKey failed: ",
    "paste-last hotkey thread has exited",
};
}  // namespace

PasteLastHotkeyController PasteLastHotkeyController::spawn(std::optional<HotkeyConfig> initial) {
  return PasteLastHotkeyController(detail::PressHotkeyController::spawn(kTraits, std::move(initial)));
}

std::expected<void, HotkeyError> PasteLastHotkeyController::set_binding(std::optional<HotkeyConfig> binding) {
  return inner_.set_binding(std::move(binding));
}

std::optional<kestavion_base::Receiver<HotkeyEvent>> PasteLastHotkeyController::take_event_receiver() {
  return inner_.take_event_receiver();
}

std::expected<void, HotkeyError> register_paste_last_hotkey(const HotkeyConfig& binding) {
  return detail::register_press_hotkey(kTraits, binding);
}

void paste_last_hotkey_loop(BoundedReceiver<PressHotkeyCommand> commands, kestavion_base::Sender<HotkeyEvent> events,
                            std::optional<HotkeyConfig> initial) {
  detail::press_hotkey_loop(kTraits, std::move(commands), std::move(events), std::move(initial));
}

}  // namespace kestavion_hotkey
