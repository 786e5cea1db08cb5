/*
 * Lets a hotkey loop sleep on its thread's message queue and lets others wake it with an empty
 * message.
 */
#include "message_wait.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_platform/win32.hpp"

namespace kestavion_hotkey::detail {

namespace win32 = kestavion_platform::win32;

std::function<void()> make_wake_up() {
  win32::MSG msg{};
  win32::PeekMessageW(&msg, nullptr, win32::WM_USER, win32::WM_USER, win32::PM_NOREMOVE);
  // Read now, because the returned function may run on a sender's thread, where this call would
  // give that thread's id.
  const win32::DWORD thread = win32::GetCurrentThreadId();
  return [thread] {
    if (!win32::PostThreadMessageW(thread, win32::WM_NULL, 0, 0)) {
      kestavion_base::log::warn("kestavion_hotkey", "could not wake the hotkey thread",
                                {{"thread", thread}, {"error", win32::GetLastError()}});
    }
  };
}

void wait_for_message(std::chrono::milliseconds limit) {
  // MWMO_INPUTAVAILABLE also returns for messages already seen but still queued, which would
  // otherwise be slept past.
  win32::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<win32::DWORD>(limit.count()), win32::QS_ALLINPUT,
                                     win32::MWMO_INPUTAVAILABLE);
}

}  // namespace kestavion_hotkey::detail
