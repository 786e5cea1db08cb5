#pragma once
// The shared design of the toggle and paste-last hotkey threads: one registration with
// MOD_NOREPEAT on the thread's own queue, one event per press, no release event, and new bindings
// sent to the running thread as fire-and-forget commands. toggle.hpp and paste_last.hpp are the
// two instances; use those.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "kestavion_base/channel.hpp"
#include "kestavion_hotkey/bounded_channel.hpp"
#include "kestavion_hotkey/hotkey_config.hpp"
#include "kestavion_hotkey/hotkey_spec.hpp"

namespace kestavion_hotkey {

// A command: the new binding, or nothing to remove the binding.
using PressHotkeyCommand = std::optional<HotkeyConfig>;

namespace detail {

// What differs between the twins.
struct PressHotkeyTraits {
  int id;                          // hotkey id
  HotkeyEvent event;               // sent per press
  std::string_view target;         // log target
  std::string_view word;           // in log messages: "toggle" / "paste-last"
  std::string_view thread_name;
  std::string_view keyless_text;   // Registration text for a binding without a main key
  std::string_view refused_text;   // Registration text around the Windows error text
  std::string_view gone_text;      // Thread text when the thread has exited
};

class PressHotkeyController {
 public:
  static PressHotkeyController spawn(const PressHotkeyTraits& traits, std::optional<HotkeyConfig> initial);
  std::expected<void, HotkeyError> set_binding(std::optional<HotkeyConfig> binding);
  std::optional<kestavion_base::Receiver<HotkeyEvent>> take_event_receiver();

 private:
  struct EventSlot {
    std::mutex mutex;
    std::optional<kestavion_base::Receiver<HotkeyEvent>> receiver;
  };
  PressHotkeyController(const PressHotkeyTraits& traits, BoundedSender<PressHotkeyCommand> commands,
                        kestavion_base::Receiver<HotkeyEvent> events);

  const PressHotkeyTraits* traits_;
  BoundedSender<PressHotkeyCommand> commands_;
  std::unique_ptr<EventSlot> events_;
};

std::expected<void, HotkeyError> register_press_hotkey(const PressHotkeyTraits& traits, const HotkeyConfig& binding);

void press_hotkey_loop(const PressHotkeyTraits& traits, BoundedReceiver<PressHotkeyCommand> commands,
                       kestavion_base::Sender<HotkeyEvent> events, std::optional<HotkeyConfig> initial);

}  // namespace detail
}  // namespace kestavion_hotkey
