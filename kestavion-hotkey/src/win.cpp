// The push-to-talk hotkey thread, its forwarder and its controller.
#include "kestavion_hotkey/win.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "detached_thread.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_platform/hotkey_pause.hpp"
#include "kestavion_platform/win32.hpp"
#include "kestavion_platform/win32_error.hpp"
#include "message_wait.hpp"

namespace kestavion_hotkey {

namespace klog = kestavion_base::log;
namespace win32 = kestavion_platform::win32;

namespace {

constexpr std::string_view kTarget = "kestavion_hotkey::win";
constexpr auto kPassInterval = std::chrono::milliseconds(10);
constexpr auto kReleasePollInterval = std::chrono::milliseconds(20);

bool key_down(std::uint32_t vk) { return (win32::GetAsyncKeyState(static_cast<int>(vk)) & 0x8000) != 0; }

// A modifier name is held when any of its keys reads as down; unknown names are never held.
bool modifier_held(const std::string& name) {
  if (name == "Ctrl") return key_down(win32::VK_CONTROL);
  if (name == "Shift") return key_down(win32::VK_SHIFT);
  if (name == "Alt") return key_down(win32::VK_MENU);
  if (name == "Win") return key_down(win32::VK_LWIN) || key_down(win32::VK_RWIN);
  return false;
}

// In list order, stopping at the first name that is not held.
bool chord_held(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (!modifier_held(name)) return false;
  }
  return true;
}

std::uint32_t main_key_of(const HotkeySpec& current) {
  const auto* standard = current.standard();
  return standard ? standard->vk : 0;
}

// Raw keyboard input from every application to a message-only window of the hotkey thread, so that
// a loop watching a modifier-only chord can wait for keyboard input instead of polling, before the
// chord and while it is held. Only the WM_INPUT notification is used; the key states are still read
// with GetAsyncKeyState. Without it (registration refused) the loop polls every pass.
class KeyboardWatch {
 public:
  KeyboardWatch() = default;
  KeyboardWatch(const KeyboardWatch&) = delete;
  KeyboardWatch& operator=(const KeyboardWatch&) = delete;
  ~KeyboardWatch() {
    stop();
    if (window_) win32::DestroyWindow(window_);
  }

  bool active() const { return active_; }

  // For a modifier-only chord: a refusal is logged once per change, and the loop then polls.
  void want(bool on) {
    if (on && !active_ && !start()) {
      klog::warn(kTarget, "keyboard input notifications unavailable, polling the modifier keys every pass",
                 {{"error", win32::last_error_text()}});
    }
    if (!on && active_) stop();
  }

  // While a Standard chord is held: true when key-up notifications will come.
  bool start_for_hold() {
    if (active_) return true;
    if (start()) return true;
    klog::debug(kTarget, "keyboard input notifications unavailable, polling the main key",
                {{"error", win32::last_error_text()}});
    return false;
  }

  // Waits until keyboard input was noticed (or the limit passed) and takes one notification.
  static void wait_for_key(std::chrono::milliseconds limit) {
    win32::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<win32::DWORD>(limit.count()), win32::QS_RAWINPUT,
                                       win32::MWMO_INPUTAVAILABLE);
    win32::MSG input{};
    win32::PeekMessageW(&input, nullptr, win32::WM_INPUT, win32::WM_INPUT, win32::PM_REMOVE);
  }

  // Drops the notifications nobody is waiting for any more.
  static void discard_notifications() {
    win32::MSG input{};
    while (win32::PeekMessageW(&input, nullptr, win32::WM_INPUT, win32::WM_INPUT, win32::PM_REMOVE)) {
    }
  }

 private:
  bool start() {
    if (!window_) {
      window_ = win32::CreateWindowExW(0, u"Message", nullptr, 0, 0, 0, 0, 0, win32::HWND_MESSAGE, nullptr, nullptr,
                                       nullptr);
    }
    const win32::RAWINPUTDEVICE keyboard{win32::HID_USAGE_PAGE_GENERIC, win32::HID_USAGE_GENERIC_KEYBOARD,
                                         win32::RIDEV_INPUTSINK, window_};
    if (!window_ || !win32::RegisterRawInputDevices(&keyboard, 1, sizeof keyboard)) return false;
    active_ = true;
    return true;
  }

  // Removes the process's keyboard registration only while it is still this window's.
  void stop() {
    if (!active_) return;
    active_ = false;
    win32::RAWINPUTDEVICE current{};
    win32::UINT count = 1;
    if (win32::GetRegisteredRawInputDevices(&current, &count, sizeof current) != 1 || current.hwndTarget != window_) {
      return;
    }
    const win32::RAWINPUTDEVICE remove{win32::HID_USAGE_PAGE_GENERIC, win32::HID_USAGE_GENERIC_KEYBOARD,
                                       win32::RIDEV_REMOVE, nullptr};
    win32::RegisterRawInputDevices(&remove, 1, sizeof remove);
  }

  win32::HWND window_ = nullptr;
  bool active_ = false;
};

HotkeyError registration_error() {
  return HotkeyError::registration(fmt::format("RegisterHotKey: {}", win32::last_error_text()));
}

}  // namespace

std::expected<HotkeySpec, HotkeyError> activate_push_to_talk_binding(const HotkeyConfig& binding) {
  auto parsed = parse_hotkey_spec(binding);
  if (!parsed) return std::unexpected(parsed.error());
  win32::UnregisterHotKey(nullptr, kPushToTalkHotkeyId);
  if (const auto* standard = parsed->standard()) {
    if (!win32::RegisterHotKey(nullptr, kPushToTalkHotkeyId, standard->modifiers, standard->vk)) {
      return std::unexpected(registration_error());
    }
    klog::info(kTarget, "standard hotkey binding active",
               {{"mods", format_modifier_list(binding.modifiers)}, {"key", binding.key}, {"vk", standard->vk}});
  } else {
    klog::info(kTarget, "modifier-only hotkey binding active", {{"mods", format_modifier_list(binding.modifiers)}});
  }
  return parsed;
}

void push_to_talk_loop(kestavion_base::Sender<HotkeyEvent> events, BoundedReceiver<RebindRequest> commands,
                       BoundedSender<HotkeyResult> ack, HotkeyConfig binding) {
  detail::wake_on_command(commands);
  auto activated = activate_push_to_talk_binding(binding);
  if (!activated) {
    ack.send(std::unexpected(activated.error()));
    klog::error(kTarget, fmt::format("hotkey message loop exited with error: {}", activated.error().display()));
    return;
  }
  HotkeySpec current = std::move(*activated);
  std::uint32_t main_key = main_key_of(current);
  bool held = false;
  bool paused_hold = false;  // the chord went down (or was held) while the hotkeys were paused
  KeyboardWatch keyboard;
  keyboard.want(current.modifier_only() != nullptr);
  ack.send({});
  ack = {};
  klog::info(kTarget, "hotkey registered (push-to-talk)",
             {{"key", binding.key}, {"mods", format_modifier_list(binding.modifiers)}});

  for (;;) {
    if (auto request = commands.try_recv()) {
      auto next = activate_push_to_talk_binding(request->binding);
      if (next) {
        current = std::move(*next);
        main_key = main_key_of(current);
        keyboard.want(current.modifier_only() != nullptr);
        request->reply.send({});
        klog::info(kTarget, "hotkey re-registered",
                   {{"key", request->binding.key}, {"mods", format_modifier_list(request->binding.modifiers)}});
        held = false;  // no Released for a chord held at this moment
      } else {
        win32::UnregisterHotKey(nullptr, kPushToTalkHotkeyId);
        if (const auto* previous = current.standard()) {
          if (!win32::RegisterHotKey(nullptr, kPushToTalkHotkeyId, previous->modifiers, previous->vk)) {
            // Nothing is registered now; the old binding stays the current one until a rebind works.
            klog::error(kTarget, fmt::format("failed to restore previous hotkey after error: {}",
                                             registration_error().display()));
          }
        }
        request->reply.send(std::unexpected(next.error()));
        klog::error(kTarget, fmt::format("re-registration failed: {}", next.error().display()));
      }
      continue;  // all waiting requests first
    }

    if (const auto* chord = current.modifier_only()) {
      // While the hotkeys are paused (the program's hotkey editor records a chord) the chord is not
      // reported; held when the pause ends, it counts only once it was let go.
      const bool down = chord_held(chord->modifiers);
      if (!down) paused_hold = false;
      else if (kestavion_platform::hotkey_pause::paused()) paused_hold = true;
      const bool now_held = down && !paused_hold;
      if (now_held && !held) {
        klog::info(kTarget, "modifier-only hotkey pressed", {{"mods", format_modifier_list(chord->modifiers)}});
        events.send(HotkeyEvent::Pressed);
        held = true;
      } else if (!now_held && held) {
        klog::info(kTarget, "modifier-only hotkey released", {{"mods", format_modifier_list(chord->modifiers)}});
        events.send(HotkeyEvent::Released);
        held = false;
      }
    }

    win32::MSG msg{};
    if (!win32::PeekMessageW(&msg, nullptr, 0, 0, win32::PM_REMOVE)) {
      // Everything a Standard binding needs arrives as a message (a hotkey, WM_QUIT, a rebind
      // request's wake-up); so does every key going down or up for a modifier-only chord, which is
      // read again at each one (WM_INPUT) and is polled only without raw input.
      const bool poll = current.modifier_only() && !keyboard.active();
      detail::wait_for_message(poll ? kPassInterval : detail::kIdleWaitLimit);
      continue;
    }
    if (msg.message == win32::WM_QUIT) {
      klog::debug(kTarget, "WM_QUIT received, exiting hotkey loop");
      win32::UnregisterHotKey(nullptr, kPushToTalkHotkeyId);
      return;
    }
    if (msg.message == win32::WM_HOTKEY && msg.wParam == static_cast<win32::WPARAM>(kPushToTalkHotkeyId)) {
      klog::debug(kTarget, "hotkey pressed");
      events.send(HotkeyEvent::Pressed);
      // The main key is looked at again whenever keyboard input arrives (with a long limit as a
      // safety net), so its release is seen at once; without raw input it is polled every 20 ms.
      if (keyboard.start_for_hold()) {
        while (key_down(main_key)) KeyboardWatch::wait_for_key(detail::kHeldKeyWaitLimit);
        keyboard.want(current.modifier_only() != nullptr);
        KeyboardWatch::discard_notifications();
      } else {
        while (key_down(main_key)) std::this_thread::sleep_for(kReleasePollInterval);
      }
      klog::debug(kTarget, "hotkey released");
      events.send(HotkeyEvent::Released);
      win32::MSG repeat{};
      while (win32::PeekMessageW(&repeat, nullptr, win32::WM_HOTKEY, win32::WM_HOTKEY, win32::PM_REMOVE)) {
      }
    }
    win32::TranslateMessage(&msg);
    win32::DispatchMessageW(&msg);
  }
}

void forward_win32_hotkey_events(kestavion_base::Receiver<HotkeyEvent> win32_events,
                                 kestavion_base::Sender<HotkeyEvent> controller_events) {
  while (auto event = win32_events.recv()) {
    if (!controller_events.send(*event)) return;
  }
}

PushToTalkHotkeyController::PushToTalkHotkeyController(BoundedSender<RebindRequest> commands,
                                                       kestavion_base::Receiver<HotkeyEvent> events)
    : commands_(std::move(commands)), events_(std::make_unique<EventSlot>()) {
  events_->receiver.emplace(std::move(events));
}

std::expected<PushToTalkHotkeyController, HotkeyError> PushToTalkHotkeyController::start(const HotkeyConfig& binding) {
  if (auto parsed = parse_hotkey_spec(binding); !parsed) return std::unexpected(parsed.error());

  auto [command_tx, command_rx] = make_bounded_channel<RebindRequest>(1);
  auto [ack_tx, ack_rx] = make_bounded_channel<HotkeyResult>(1);
  auto [win32_tx, win32_rx] = kestavion_base::make_channel<HotkeyEvent>();
  auto [controller_tx, controller_rx] = kestavion_base::make_channel<HotkeyEvent>();

  detail::spawn_detached("kv-hk-ptt-fwd", [rx = std::move(win32_rx), tx = std::move(controller_tx)]() mutable {
    forward_win32_hotkey_events(std::move(rx), std::move(tx));
  });
  detail::spawn_detached("kv-hk-ptt", [tx = std::move(win32_tx), rx = std::move(command_rx), ack = std::move(ack_tx),
                                       binding]() mutable {
    push_to_talk_loop(std::move(tx), std::move(rx), std::move(ack), std::move(binding));
  });

  auto answer = ack_rx.recv();
  if (!answer) return std::unexpected(HotkeyError::thread("Win32 hotkey thread did not acknowledge startup"));
  if (!*answer) return std::unexpected(answer->error());
  return PushToTalkHotkeyController(std::move(command_tx), std::move(controller_rx));
}

HotkeyResult PushToTalkHotkeyController::rebind(const HotkeyConfig& binding) {
  if (auto parsed = parse_hotkey_spec(binding); !parsed) return std::unexpected(parsed.error());
  auto [reply_tx, reply_rx] = make_bounded_channel<HotkeyResult>(1);
  if (!commands_.send(RebindRequest{binding, std::move(reply_tx)})) {
    return std::unexpected(HotkeyError::thread("Win32 hotkey thread has exited"));
  }
  auto answer = reply_rx.recv();
  if (!answer) return std::unexpected(HotkeyError::thread("Win32 hotkey thread did not answer"));
  return *answer;
}

std::optional<kestavion_base::Receiver<HotkeyEvent>> PushToTalkHotkeyController::take_event_receiver() {
  std::lock_guard lock(events_->mutex);
  auto taken = std::move(events_->receiver);
  events_->receiver.reset();
  return taken;
}

}  // namespace kestavion_hotkey
