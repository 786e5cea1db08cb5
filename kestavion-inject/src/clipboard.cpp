// The clipboard paste: wait for held modifiers, swap the clipboard text, send Ctrl+V and write the
// user's text back later on a short-lived thread.
#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "inject_internal.hpp"
#include "kestavion_base/utf.hpp"
#include "kestavion_inject/inject.hpp"
#include "kestavion_platform/win32_error.hpp"

namespace kestavion_inject {

namespace win32 = kestavion_platform::win32;

namespace {

constexpr int kOpenAttempts = 6;
constexpr int kOpenRetryMs = 5;
constexpr auto kModifierWaitLimit = std::chrono::milliseconds(250);
constexpr int kModifierPollMs = 5;
constexpr int kRestoreDelayMs = 250;
constexpr win32::WORD kVkControl = 0x11;
constexpr win32::WORD kVkV = 0x56;
// Ctrl, Alt, Shift, left and right Alt, left and right Windows key.
constexpr std::array<int, 7> kModifierKeys = {0x11, 0x12, 0x10, 0xA4, 0xA5, 0x5B, 0x5C};

// Another program may hold the clipboard open for a moment.
bool open_clipboard() {
  for (int attempt = 1;; ++attempt) {
    if (win32::OpenClipboard(nullptr)) return true;
    if (attempt == kOpenAttempts) return false;
    detail::sleep_ms(kOpenRetryMs);
  }
}

std::expected<void, ClipboardError> write_clipboard(std::u16string_view units) {
  if (!open_clipboard()) return std::unexpected(ClipboardError::write_failed(win32::last_error_text()));
  if (!win32::EmptyClipboard()) {
    auto error = ClipboardError::write_failed(win32::last_error_text());
    win32::CloseClipboard();
    return std::unexpected(std::move(error));
  }
  if (!win32::SetClipboardData(win32::CF_UNICODETEXT, units)) {
    auto error = ClipboardError::write_failed(win32::last_error_text());
    win32::CloseClipboard();
    return std::unexpected(std::move(error));
  }
  if (!win32::CloseClipboard()) return std::unexpected(ClipboardError::write_failed(win32::last_error_text()));
  return {};
}

// The clipboard's Unicode text, kept as UTF-16 so that the write-back restores it unit for unit.
std::optional<std::u16string> read_clipboard() {
  if (!open_clipboard()) return std::nullopt;
  std::optional<std::u16string> text;
  if (win32::IsClipboardFormatAvailable(win32::CF_UNICODETEXT)) text = win32::GetClipboardData(win32::CF_UNICODETEXT);
  win32::CloseClipboard();
  return text;
}

bool any_modifier_down() {
  for (int vk : kModifierKeys) {
    if (win32::GetAsyncKeyState(vk) & static_cast<win32::SHORT>(0x8000)) return true;
  }
  return false;
}

// The outstanding write-back. Only the latest paste's thread writes, and it writes under the lock,
// so a write-back never lands between a later paste's clipboard write and its Ctrl+V. When a second
// paste comes while the clipboard still holds the first paste's text, it takes over the user's
// saved text instead of saving the injected one (which would otherwise be "restored" at the end).
struct RestoreState {
  std::mutex mutex;
  std::condition_variable idle;
  std::uint64_t generation = 0;
  bool pending = false;
  std::optional<std::u16string> saved;
  win32::DWORD sequence = 0;  // clipboard sequence number right after our write
  int threads = 0;            // restore threads not yet finished
};

RestoreState& restore_state() {
  static auto* state = new RestoreState;  // never destroyed: a detached thread may outlive main
  return *state;
}

void restore_clipboard_later(std::uint64_t generation) {
  detail::sleep_ms(kRestoreDelayMs);
  auto& state = restore_state();
  {
    std::lock_guard lock(state.mutex);
    if (state.generation == generation && state.pending) {
      state.pending = false;
      // Nothing saved (no text, or the clipboard could not be read): the injected text stays.
      if (state.saved) (void)write_clipboard(*state.saved);  // a failed write-back is silent
      state.saved.reset();
    }
    --state.threads;
  }
  state.idle.notify_all();
}

void* restore_thread_main(void* arg) {
  const auto generation = *std::unique_ptr<std::uint64_t>(static_cast<std::uint64_t*>(arg));
  pthread_setname_np(pthread_self(), "kv-clip-restore");
  restore_clipboard_later(generation);
  return nullptr;
}

// Arms the write-back of `saved` and starts its detached thread; the caller does not wait for it.
void schedule_restore(std::optional<std::u16string> saved, win32::DWORD sequence) {
  auto& state = restore_state();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state.mutex);
    generation = ++state.generation;
    state.pending = true;
    state.saved = std::move(saved);
    state.sequence = sequence;
    ++state.threads;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::uint64_t(generation);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &restore_thread_main, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Without the thread there is no write-back; like a failed write-back this stays silent.
    delete arg;
    {
      std::lock_guard lock(state.mutex);
      --state.threads;
      if (state.generation == generation) state.pending = false, state.saved.reset();
    }
    state.idle.notify_all();
  }
}

// Saves the clipboard's text for the write-back and cancels an earlier paste's write-back. Returns
// the text to restore and whether it was taken over from that earlier paste.
std::pair<std::optional<std::u16string>, bool> save_clipboard() {
  auto& state = restore_state();
  std::lock_guard lock(state.mutex);
  std::optional<std::u16string> saved = read_clipboard();
  bool taken_over = false;
  if (state.pending) {
    if (win32::GetClipboardSequenceNumber() == state.sequence) {
      saved = std::move(state.saved);
      taken_over = true;
    }
    ++state.generation;
    state.pending = false;
    state.saved.reset();
  }
  return {std::move(saved), taken_over};
}

}  // namespace

std::expected<void, ClipboardError> set_clipboard_text(std::string_view text) {
  return write_clipboard(kestavion_base::utf::utf8_to_utf16_lossy(text));
}

std::expected<void, InjectError> paste_via_clipboard(std::string_view text) {
  // Ctrl+V while the user still holds Alt, Shift or Windows would be another shortcut.
  const auto started = std::chrono::steady_clock::now();
  while (any_modifier_down() && std::chrono::steady_clock::now() - started < kModifierWaitLimit) {
    detail::sleep_ms(kModifierPollMs);
  }

  auto [saved, taken_over] = save_clipboard();

  if (auto written = set_clipboard_text(text); !written) {
    // The earlier paste's write-back was cancelled above; the user's text must still come back.
    if (taken_over) schedule_restore(std::move(saved), win32::GetClipboardSequenceNumber());
    return std::unexpected(InjectError{written.error()});
  }
  const win32::DWORD sequence = win32::GetClipboardSequenceNumber();

  detail::sleep_ms(30);
  const std::array<win32::INPUT, 4> inputs = {
      detail::keyboard_input(kVkControl, 0, 0),
      detail::keyboard_input(kVkV, 0, 0),
      detail::keyboard_input(kVkV, 0, win32::KEYEVENTF_KEYUP),
      detail::keyboard_input(kVkControl, 0, win32::KEYEVENTF_KEYUP),
  };
  const win32::UINT inserted = detail::send_inputs(inputs.data(), static_cast<win32::UINT>(inputs.size()));
  if (inserted < inputs.size()) {
    // Not all keys went out: the injected text stays on the clipboard so that the user can still
    // paste it by hand, and the saved text is dropped. A text carried over from an earlier paste
    // is the user's own, whose write-back was cancelled above: it still comes back.
    if (taken_over) schedule_restore(std::move(saved), sequence);
    return std::unexpected(InjectError{KeyInjectionError::partial_send(4, inserted, win32::GetLastError())});
  }

  schedule_restore(std::move(saved), sequence);
  return {};
}

bool wait_clipboard_restored(std::chrono::milliseconds timeout) {
  auto& state = restore_state();
  std::unique_lock lock(state.mutex);
  return state.idle.wait_for(lock, timeout, [&] { return state.threads == 0; });
}

}  // namespace kestavion_inject
