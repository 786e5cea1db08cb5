#pragma once
// The hotkey loops wait on their thread's message queue between passes instead of sleeping:
// WM_HOTKEY and WM_QUIT arrive there, and every command sent to the loop posts WM_NULL to it, so an
// idle loop costs no wake-ups and still takes a command or a hotkey at once.
#include <chrono>
#include <functional>

#include "kestavion_base/channel.hpp"

namespace kestavion_hotkey::detail {

// Longest wait without input: a command whose wake-up message was lost (a desktop reset drops
// the queues) is still taken. Commands and hotkeys wake the thread, so an idle thread wakes only
// this rarely.
inline constexpr std::chrono::milliseconds kIdleWaitLimit{10000};
// Longest wait for keyboard input while a hotkey's key is held: its release is looked at again.
inline constexpr std::chrono::milliseconds kHeldKeyWaitLimit{1000};

// Gives the calling thread its message queue (so a wake-up can be posted before the first pass)
// and returns what posts WM_NULL to it.
std::function<void()> make_wake_up();

// Every later send on `commands` wakes the calling thread.
template <class T>
void wake_on_command(kestavion_base::Receiver<T>& commands) {
  commands.set_send_hook(make_wake_up());
}

// Waits until the thread's queue holds a message, at most `limit`.
void wait_for_message(std::chrono::milliseconds limit);

}  // namespace kestavion_hotkey::detail
