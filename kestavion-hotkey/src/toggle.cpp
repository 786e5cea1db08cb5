/*
 * Binds the shared press-hotkey thread and controller to the toggle id, event and texts. The
 * functions add no logic of their own: each hands its arguments to the shared code together with
 * the same traits, which alone set this hotkey apart from paste-last.
 */
#include "kestavion_hotkey/toggle.hpp"

namespace kestavion_hotkey {

namespace {
// Values go by position and must follow the field order of PressHotkeyTraits. The detached thread
// and the controller refer to this object without copying it, so it must stay static.
constexpr detail::PressHotkeyTraits kTraits{
    kToggleHotkeyId,
    HotkeyEvent::Toggle,
    "kestavion_hotkey::toggle",
    "toggle",
    "kv-hk-toggle",
    "Toggle-Hotkey braucht eine Haupttaste (nicht nur Modifier)",
    "toggle RegisterHotKey failed: ",
    "toggle hotkey thread has exited",
};
}  // namespace

ToggleHotkeyController ToggleHotkeyController::spawn(std::optional<HotkeyConfig> initial) {
  return ToggleHotkeyController(detail::PressHotkeyController::spawn(kTraits, std::move(initial)));
}

std::expected<void, HotkeyError> ToggleHotkeyController::set_binding(std::optional<HotkeyConfig> binding) {
  return inner_.set_binding(std::move(binding));
}

std::optional<kestavion_base::Receiver<HotkeyEvent>> ToggleHotkeyController::take_event_receiver() {
  return inner_.take_event_receiver();
}

std::expected<void, HotkeyError> register_toggle_hotkey(const HotkeyConfig& binding) {
  return detail::register_press_hotkey(kTraits, binding);
}

void toggle_hotkey_loop(BoundedReceiver<PressHotkeyCommand> commands, kestavion_base::Sender<HotkeyEvent> events,
                        std::optional<HotkeyConfig> initial) {
  detail::press_hotkey_loop(kTraits, std::move(commands), std::move(events), std::move(initial));
}

}  // namespace kestavion_hotkey
