// The clipboard: one owner at a time, formats with UTF-16 data.
#include "kestavion_platform/win32.hpp"
#include "real_backend.hpp"
#include "virtual_desktop_impl.hpp"

namespace kestavion_platform::win32 {

using vdesk::Call;
using vdesk::desktop;
using vdesk::fail_with;

namespace {
// The real clipboard is reached without the desktop's lock: the module serves it from its thread.
bool holds_clipboard(DWORD tid) {
  // The answer outlives the lock: in the functions here another thread can neither take nor clear
  // ownership that the calling thread holds, so a true result for the caller's own id stays true
  // until it closes the clipboard itself.
  auto& d = desktop();
  std::lock_guard lock(d.m);
  return d.clipboard_owner_tid == tid;
}
}  // namespace

// Ownership is a thread id, with 0 meaning nobody; the window argument is ignored. Opens are not
// counted: if thread 7 opens twice, both calls succeed, and its first CloseClipboard sets the
// owner back to 0.
BOOL OpenClipboard(HWND) {
  auto& d = desktop();
  if (auto e = d.enter(Call::OpenClipboard)) return fail_with(*e, FALSE);
  const DWORD me = vdesk::current_thread_id();
  std::lock_guard lock(d.m);
  // The busy flag refuses even the thread that already owns the clipboard, so it has to be tested
  // apart from the owner id.
  if (d.clipboard_busy || (d.clipboard_owner_tid != 0 && d.clipboard_owner_tid != me)) {
    return fail_with(ERROR_ACCESS_DENIED, FALSE);
  }
  d.clipboard_owner_tid = me;
  return TRUE;
}

BOOL CloseClipboard() {
  auto& d = desktop();
  if (auto e = d.enter(Call::CloseClipboard)) return fail_with(*e, FALSE);
  const DWORD me = vdesk::current_thread_id();
  std::lock_guard lock(d.m);
  // Closing needs ownership, so a second close in a row fails here, as does a close from a thread
  // that never opened.
  if (d.clipboard_owner_tid != me) return fail_with(ERROR_CLIPBOARD_NOT_OPEN, FALSE);
  d.clipboard_owner_tid = 0;
  return TRUE;
}

BOOL EmptyClipboard() {
  auto& d = desktop();
  if (auto e = d.enter(Call::EmptyClipboard)) return fail_with(*e, FALSE);
  const DWORD me = vdesk::current_thread_id();
  if (auto* real = real_backend::desktop()) {
    if (!holds_clipboard(me)) return fail_with(ERROR_CLIPBOARD_NOT_OPEN, FALSE);
    // Passing no text is how the real clipboard is emptied. A nonzero return is the error code, so
    // 0 falls through to success.
    if (const DWORD error = real->clipboard_take(std::nullopt)) return fail_with(error, FALSE);
    return TRUE;
  }
  {
    std::lock_guard lock(d.m);
    if (d.clipboard_owner_tid != me) return fail_with(ERROR_CLIPBOARD_NOT_OPEN, FALSE);
    d.clipboard.clear();
    // The number moves even when the map was already empty.
    ++d.clipboard_sequence;
  }
  d.bump();
  return TRUE;
}

// The returned handle only signals success. It is a fresh handle on the virtual desktop and the
// sequence number on the real one; reading back goes by format, never by this handle.
HANDLE SetClipboardData(UINT uFormat, std::u16string_view data) {
  auto& d = desktop();
  if (auto e = d.enter(Call::SetClipboardData)) return fail_with<HANDLE>(*e, nullptr);
  const DWORD me = vdesk::current_thread_id();
  if (auto* real = real_backend::desktop()) {
    // The X clipboard carries text only.
    if (!holds_clipboard(me)) return fail_with<HANDLE>(ERROR_CLIPBOARD_NOT_OPEN, nullptr);
    if (uFormat != CF_UNICODETEXT) return fail_with<HANDLE>(ERROR_NOT_SUPPORTED, nullptr);
    // Text ends at its first NUL: "ab\0cd" is passed on as "ab". Without a NUL, find gives npos
    // and substr keeps the whole string.
    if (const DWORD error = real->clipboard_take(std::u16string(data.substr(0, data.find(u'\0'))))) {
      return fail_with<HANDLE>(error, nullptr);
    }
    return handle_from_value<HANDLE>(real->clipboard_sequence());
  }
  HANDLE h = nullptr;
  {
    std::lock_guard lock(d.m);
    if (d.clipboard_owner_tid != me) return fail_with<HANDLE>(ERROR_CLIPBOARD_NOT_OPEN, nullptr);
    if (uFormat == CF_UNICODETEXT) data = data.substr(0, data.find(u'\0'));
    // Setting a format again replaces its earlier data, and other formats stay. Formats other than
    // CF_UNICODETEXT keep embedded NULs, since only text was cut above.
    d.clipboard[uFormat] = std::u16string(data);
    ++d.clipboard_sequence;
    h = handle_from_value<HANDLE>(d.new_handle());
  }
  d.bump();
  return h;
}

std::optional<std::u16string> GetClipboardData(UINT uFormat) {
  auto& d = desktop();
  if (auto e = d.enter(Call::GetClipboardData)) return fail_with<std::optional<std::u16string>>(*e, std::nullopt);
  const DWORD me = vdesk::current_thread_id();
  if (auto* real = real_backend::desktop()) {
    if (!holds_clipboard(me)) return fail_with<std::optional<std::u16string>>(ERROR_CLIPBOARD_NOT_OPEN, std::nullopt);
    // A format other than text is treated like a clipboard without text, so both end in
    // ERROR_NOT_FOUND.
    auto text = uFormat == CF_UNICODETEXT ? real->clipboard_text() : std::nullopt;
    if (!text) return fail_with<std::optional<std::u16string>>(ERROR_NOT_FOUND, std::nullopt);
    return text;
  }
  std::lock_guard lock(d.m);
  if (d.clipboard_owner_tid != me) return fail_with<std::optional<std::u16string>>(ERROR_CLIPBOARD_NOT_OPEN, std::nullopt);
  auto it = d.clipboard.find(uFormat);
  if (it == d.clipboard.end()) return fail_with<std::optional<std::u16string>>(ERROR_NOT_FOUND, std::nullopt);
  // The string is copied while the lock is still held, so later clipboard changes do not reach the
  // caller's result.
  return it->second;
}

// Needs no ownership, unlike GetClipboardData. An absent format is reported as a failure with
// ERROR_NOT_FOUND, not as a plain FALSE.
BOOL IsClipboardFormatAvailable(UINT format) {
  auto& d = desktop();
  if (auto e = d.enter(Call::IsClipboardFormatAvailable)) return fail_with(*e, FALSE);
  if (auto* real = real_backend::desktop()) {
    return format == CF_UNICODETEXT && real->clipboard_has_text() ? TRUE : fail_with(ERROR_NOT_FOUND, FALSE);
  }
  std::lock_guard lock(d.m);
  return d.clipboard.contains(format) ? TRUE : fail_with(ERROR_NOT_FOUND, FALSE);
}

DWORD GetClipboardSequenceNumber() {
  auto& d = desktop();
  if (auto e = d.enter(Call::GetClipboardSequenceNumber)) return fail_with(*e, DWORD{0});
  if (auto* real = real_backend::desktop()) return real->clipboard_sequence();
  std::lock_guard lock(d.m);
  return d.clipboard_sequence;
}

}  // namespace kestavion_platform::win32
