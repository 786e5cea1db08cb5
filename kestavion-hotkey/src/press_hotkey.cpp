// The toggle / paste-last hotkey thread and its controller, parameterised by the twin's traits.
#include "kestavion_hotkey/press_hotkey.hpp"

#include <fmt/format.h>

#include "detached_thread.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_platform/win32.hpp"
#include "kestavion_platform/win32_error.hpp"
#include "message_wait.hpp"

namespace kestavion_hotkey::detail {

namespace klog = kestavion_base::log;
namespace win32 = kestavion_platform::win32;

namespace {

std::string mods_of(const HotkeyConfig& binding) { return format_modifier_list(binding.modifiers); }

}  // namespace

// Must run on the thread that pumps the messages: with no window given, Windows posts WM_HOTKEY to
// the queue of the registering thread. An earlier registration under the same id has to be removed
// by the caller first, as the loop does.
std::expected<void, HotkeyError> register_press_hotkey(const PressHotkeyTraits& traits, const HotkeyConfig& binding) {
  auto parsed = parse_hotkey_spec(binding);
  if (!parsed) return std::unexpected(parsed.error());
  const auto* standard = parsed->standard();
  // The spec parsed as a modifier-only chord, which RegisterHotKey cannot express without a main
  // key.
  if (!standard) return std::unexpected(HotkeyError::registration(std::string(traits.keyless_text)));
  // MOD_NOREPEAT keeps keyboard auto-repeat from producing further WM_HOTKEY messages, so holding
  // the key still sends one event.
  if (!win32::RegisterHotKey(nullptr, traits.id, standard->modifiers | win32::MOD_NOREPEAT, standard->vk)) {
    return std::unexpected(
        HotkeyError::registration(fmt::format("{}{}", traits.refused_text, win32::last_error_text())));
  }
  return {};
}

void press_hotkey_loop(const PressHotkeyTraits& traits, BoundedReceiver<PressHotkeyCommand> commands,
                       kestavion_base::Sender<HotkeyEvent> events, std::optional<HotkeyConfig> initial) {
  const auto target = traits.target;
  // Comes before the first try_recv: a command sent before the hook was set posts no wake-up, but
  // the first pass still finds it in the channel.
  wake_on_command(commands);
  // True exactly while this thread holds the id; it guards both UnregisterHotKey calls.
  bool registered = false;
  if (initial && !initial->key.empty()) {
    if (auto r = register_press_hotkey(traits, *initial)) {
      klog::info(target, fmt::format("{} hotkey registered", traits.word),
                 {{"key", initial->key}, {"mods", mods_of(*initial)}});
      registered = true;
    } else {
      klog::error(target, fmt::format("initial {} hotkey registration failed: {}", traits.word, r.error().display()));
    }
  }

  for (;;) {
    // Commands go before messages, and the continue below takes any further waiting command before
    // the queue is looked at.
    if (auto command = commands.try_recv()) {
      // The old hotkey goes first because the new one uses the same id. If the new one is then
      // refused, nothing is registered until another command succeeds; the old binding is not
      // restored.
      if (registered) {
        win32::UnregisterHotKey(nullptr, traits.id);
        registered = false;
      }
      const PressHotkeyCommand& binding = *command;
      if (!binding || binding->key.empty()) {
        klog::info(target, fmt::format("{} hotkey cleared", traits.word));
      } else if (auto r = register_press_hotkey(traits, *binding)) {
        klog::info(target, fmt::format("{} hotkey re-registered", traits.word),
                   {{"key", binding->key}, {"mods", mods_of(*binding)}});
        registered = true;
      } else {
        klog::error(target, fmt::format("{} hotkey registration failed: {}", traits.word, r.error().display()));
      }
      continue;
    }

    win32::MSG msg{};
    if (!win32::PeekMessageW(&msg, nullptr, 0, 0, win32::PM_REMOVE)) {
      wait_for_message(kIdleWaitLimit);  // a hotkey, WM_QUIT or a command's wake-up
      continue;
    }
    // A command's WM_NULL matches neither test here; taking it off the queue just leads to the
    // next pass, where try_recv finds the command.
    if (msg.message == win32::WM_QUIT) break;
    if (msg.message == win32::WM_HOTKEY && msg.wParam == static_cast<win32::WPARAM>(traits.id)) {
      klog::debug(target, fmt::format("{} hotkey fired", traits.word));
      events.send(traits.event);
    }
    win32::TranslateMessage(&msg);
    win32::DispatchMessageW(&msg);
  }

  klog::debug(target, fmt::format("WM_QUIT received in {} hotkey loop, exiting", traits.word));
  if (registered) win32::UnregisterHotKey(nullptr, traits.id);
  events = {};  // closes the event channel
}

PressHotkeyController::PressHotkeyController(const PressHotkeyTraits& traits, BoundedSender<PressHotkeyCommand> commands,
                                             kestavion_base::Receiver<HotkeyEvent> events)
    : traits_(&traits), commands_(std::move(commands)), events_(std::make_unique<EventSlot>()) {
  events_->receiver.emplace(std::move(events));
}

PressHotkeyController PressHotkeyController::spawn(const PressHotkeyTraits& traits, std::optional<HotkeyConfig> initial) {
  auto [command_tx, command_rx] = make_bounded_channel<PressHotkeyCommand>(1);
  auto [event_tx, event_rx] = kestavion_base::make_channel<HotkeyEvent>();
  spawn_detached(std::string(traits.thread_name),
                 [&traits, rx = std::move(command_rx), tx = std::move(event_tx), initial = std::move(initial)]() mutable {
                   press_hotkey_loop(traits, std::move(rx), std::move(tx), std::move(initial));
                 });
  return PressHotkeyController(traits, std::move(command_tx), std::move(event_rx));
}

std::expected<void, HotkeyError> PressHotkeyController::set_binding(std::optional<HotkeyConfig> binding) {
  // An empty key skips the parse, as the loop takes such a binding as a request to clear, even if
  // modifiers are listed.
  if (binding && !binding->key.empty()) {
    if (auto parsed = parse_hotkey_spec(*binding); !parsed) return std::unexpected(parsed.error());
  }
  if (!commands_.send(std::move(binding))) return std::unexpected(HotkeyError::thread(std::string(traits_->gone_text)));
  return {};
}

std::optional<kestavion_base::Receiver<HotkeyEvent>> PressHotkeyController::take_event_receiver() {
  std::lock_guard lock(events_->mutex);
  auto taken = std::move(events_->receiver);
  // Moving out of an optional leaves it engaged, so without the reset a second call would hand out
  // a moved-from receiver instead of nothing. The lock covers both steps, so only one of two
  // concurrent callers gets it.
  events_->receiver.reset();
  return taken;
}

}  // namespace kestavion_hotkey::detail
