// The push-to-talk hotkey thread, its forwarder and its controller.
#include "kestavion_hotkey/win.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "detached_thread.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_platform/win32.hpp"
#include "kestavion_platform/win32_error.hpp"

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
  auto activated = activate_push_to_talk_binding(binding);
  if (!activated) {
    ack.send(std::unexpected(activated.error()));
    klog::error(kTarget, fmt::format("hotkey message loop exited with error: {}", activated.error().display()));
    return;
  }
  HotkeySpec current = std::move(*activated);
  std::uint32_t main_key = main_key_of(current);
  bool held = false;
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
      const bool now_held = chord_held(chord->modifiers);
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
      std::this_thread::sleep_for(kPassInterval);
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
      while (key_down(main_key)) std::this_thread::sleep_for(kReleasePollInterval);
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
