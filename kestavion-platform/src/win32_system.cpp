// Last error, system messages, processes and the one loadable module.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "kestavion_base/utf.hpp"
#include "kestavion_platform/win32.hpp"
#include "kestavion_platform/win32_error.hpp"
#include "real_backend.hpp"
#include "virtual_desktop_impl.hpp"

namespace kestavion_platform::win32 {

using vdesk::Call;
using vdesk::desktop;
using vdesk::fail_with;

namespace {

// The text is a view of a string literal, so an entry owns nothing and stays valid for the whole
// run. It includes the closing line break.
struct SystemMessage {
  DWORD code;
  std::u16string_view text;
};

// The messages of a German system for the codes the desktop produces: the program's users read
// them (a refused hotkey, for one) as a German Windows writes them.
constexpr SystemMessage kMessages[] = {
    {0, u"Der Vorgang wurde erfolgreich beendet.\r\n"},
    {2, u"Das System kann die angegebene Datei nicht finden.\r\n"},
    {5, u"Zugriff verweigert\r\n"},
    {6, u"Das Handle ist ungültig.\r\n"},
    {8, u"Nicht genügend Speicherressourcen verfügbar, um diesen Befehl zu verarbeiten.\r\n"},
    {50, u"Die Anforderung wird nicht unterstützt.\r\n"},
    {87, u"Falscher Parameter.\r\n"},
    {122, u"Der an einen Systemaufruf übergebene Datenbereich ist zu klein.\r\n"},
    {126, u"Das angegebene Modul wurde nicht gefunden.\r\n"},
    {127, u"Die angegebene Prozedur wurde nicht gefunden.\r\n"},
    {183, u"Eine Datei kann nicht erstellt werden, wenn sie bereits vorhanden ist.\r\n"},
    {1004, u"Ungültige Flags.\r\n"},
    {1168, u"Element nicht gefunden.\r\n"},
    {1400, u"Ungültiges Fensterhandle.\r\n"},
    {1408, u"Ungültiges Fenster; es gehört zu einem anderen Thread.\r\n"},
    {1409, u"Die Zugriffstaste ist bereits registriert.\r\n"},
    {1413, u"Ungültiger Index.\r\n"},
    {1418, u"Die Zwischenablage ist für den Thread nicht geöffnet.\r\n"},
    {1419, u"Die Zugriffstaste ist nicht registriert.\r\n"},
    {1428, u"Ein nicht lokaler Hook kann nicht ohne Modulhandle festgelegt werden.\r\n"},
    {1444, u"Ungültiger Threadbezeichner.\r\n"},
    {1460, u"Dieser Vorgang wurde wegen Zeitüberschreitung zurückgegeben.\r\n"},
    {1461, u"Ungültiges Monitorhandle.\r\n"},
    {0x80004005u, u"Unbekannter Fehler\r\n"},
};

// The handle value that stands for the loaded module. LoadLibraryW hands it out, and
// GetProcAddress and FreeLibrary accept no other.
constexpr std::uint64_t kShcore = 0x7FF0'0000;

}  // namespace

// These two bypass enter, unlike most calls here, so that reading or setting the error is not
// itself a call that can be refused.
DWORD GetLastError() { return vdesk::last_error(); }
void SetLastError(DWORD dwErrCode) { vdesk::set_last_error(dwErrCode); }

// Looks texts up in the table above and nowhere else; the source, language and insert arguments
// are ignored. Returns the length without the NUL, and 0 on failure.
DWORD FormatMessageW(DWORD dwFlags, const void*, DWORD dwMessageId, DWORD, WCHAR* lpBuffer, DWORD nSize, void*) {
  if (auto e = desktop().enter(Call::FormatMessageW)) return fail_with(*e, DWORD{0});
  if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM)) return fail_with(ERROR_INVALID_PARAMETER, DWORD{0});
  DWORD code = dwMessageId;
  // Unwraps an HRESULT that carries a Win32 code: 0x80070005 becomes 5. Others, such as
  // 0x80004005, are looked up whole.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
  auto it = std::find_if(std::begin(kMessages), std::end(kMessages),
                         [&](const SystemMessage& m) { return m.code == code; });
  if (it == std::end(kMessages)) return fail_with(ERROR_MR_MID_NOT_FOUND, DWORD{0});
  // The size counts characters and must include the NUL: "Falscher Parameter." with its line break
  // has 21, so 22 are needed. A short buffer is left untouched.
  if (!lpBuffer || nSize < it->text.size() + 1) return fail_with(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
  std::copy(it->text.begin(), it->text.end(), lpBuffer);
  lpBuffer[it->text.size()] = u'\0';
  return static_cast<DWORD>(it->text.size());
}

// Joins message and code: 5 gives "Zugriff verweigert (0x80070005)". The line break has to be
// stripped first, or it would stand before the bracket.
std::string error_text(DWORD last_error) {
  const auto hr = static_cast<DWORD>(HRESULT_FROM_WIN32(last_error));
  const std::string code = fmt::format("0x{:08X}", hr);
  WCHAR buffer[512];
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, hr, 0,
                                 buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  // A code without a table entry still yields its hexadecimal form, so the result is never empty.
  // The failed lookup sets its own last error, so a caller who needs the original must keep it.
  if (n == 0) return code;
  std::string message = kestavion_base::utf::utf16_to_utf8_lossy(std::u16string_view(buffer, n));
  while (!message.empty() && std::strchr(" \t\r\n\v\f", message.back()) != nullptr) message.pop_back();
  return fmt::format("{} ({})", message, code);
}

std::string last_error_text() { return error_text(GetLastError()); }

DWORD GetCurrentThreadId() { return vdesk::current_thread_id(); }

DWORD GetCurrentProcessId() {
  auto& d = desktop();
  std::lock_guard lock(d.m);
  return d.own_pid;
}

// The access rights and the inherit flag are ignored. Each success creates a separate handle that
// has to go to CloseHandle.
HANDLE OpenProcess(DWORD, BOOL, DWORD dwProcessId) {
  auto& d = desktop();
  if (auto e = d.enter(Call::OpenProcess)) return fail_with<HANDLE>(*e, nullptr);
  if (real_backend::desktop()) return real_backend::open_process(dwProcessId);
  std::lock_guard lock(d.m);
  auto it = d.processes.find(dwProcessId);
  // Id 0, an unknown id and a process that has ended all give the same error; only a protected
  // process is reported as access denied.
  if (dwProcessId == 0 || it == d.processes.end() || !it->second.alive) {
    return fail_with<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
  }
  if (it->second.protected_process) return fail_with<HANDLE>(ERROR_ACCESS_DENIED, nullptr);
  const auto h = d.new_handle();
  // The handle refers to the process id, not to a copy of the process data, so later queries read
  // the current entry.
  d.process_handles[h] = dwProcessId;
  return handle_from_value<HANDLE>(h);
}

// lpdwSize works both ways: on entry it is the buffer's capacity with the NUL, on success the
// length without it. A path of 20 characters needs 21 and reports 20.
BOOL QueryFullProcessImageNameW(HANDLE hProcess, DWORD, WCHAR* lpExeName, DWORD* lpdwSize) {
  auto& d = desktop();
  if (auto e = d.enter(Call::QueryFullProcessImageNameW)) return fail_with(*e, FALSE);
  // Handles of real processes are recognised first, as they are not in the virtual desktop's
  // table.
  if (real_backend::is_process(hProcess)) return real_backend::query_image_name(hProcess, lpExeName, lpdwSize);
  std::lock_guard lock(d.m);
  auto h = d.process_handles.find(handle_value(hProcess));
  if (h == d.process_handles.end()) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (!lpdwSize || !lpExeName) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  auto p = d.processes.find(h->second);
  // A handle can outlast the entry it points to, so the process is looked up again. Whether it is
  // alive is not asked: an ended process still gives its path while its entry exists.
  if (p == d.processes.end()) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  const auto& path = p->second.image_path;
  // Failing here leaves both the buffer and the size as they were; the needed length is not
  // reported.
  if (path.size() + 1 > *lpdwSize) return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
  std::copy(path.begin(), path.end(), lpExeName);
  lpExeName[path.size()] = u'\0';
  *lpdwSize = static_cast<DWORD>(path.size());
  return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
  auto& d = desktop();
  if (auto e = d.enter(Call::CloseHandle)) return fail_with(*e, FALSE);
  if (real_backend::is_process(hObject)) return real_backend::close_process(hObject);
  std::lock_guard lock(d.m);
  // The erase is also the test: closing the same handle twice fails the second time. Handles from
  // SetClipboardData are not in this table and are refused as well.
  if (d.process_handles.erase(handle_value(hObject)) == 0) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

// Loads nothing: the one known module always gets the same handle, and loads are not counted.
HMODULE LoadLibraryW(const WCHAR* lpLibFileName) {
  if (auto e = desktop().enter(Call::LoadLibraryW)) return fail_with<HMODULE>(*e, nullptr);
  if (!lpLibFileName) return fail_with<HMODULE>(ERROR_INVALID_PARAMETER, nullptr);
  std::u16string name(lpLibFileName);
  for (auto& c : name) {
    // Folds ASCII letters only, which is enough for the names compared below. "SHCORE.DLL"
    // matches; a name with a directory in front does not.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  if (name != u"shcore.dll" && name != u"shcore") return fail_with<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
  return handle_from_value<HMODULE>(kShcore);
}

FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName) {
  if (auto e = desktop().enter(Call::GetProcAddress)) return fail_with<FARPROC>(*e, nullptr);
  if (handle_value(hModule) != kShcore) return fail_with<FARPROC>(ERROR_INVALID_HANDLE, nullptr);
  // Unlike the module name, the function name must match in upper and lower case.
  if (!lpProcName || std::string_view(lpProcName) != "GetDpiForMonitor") {
    return fail_with<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
  }
  // The pointer has lost its real type, so the caller must cast it back to the signature of
  // GetDpiForMonitor before calling.
  return reinterpret_cast<FARPROC>(&GetDpiForMonitor);
}

BOOL FreeLibrary(HMODULE hLibModule) {
  if (auto e = desktop().enter(Call::FreeLibrary)) return fail_with(*e, FALSE);
  // Checks the handle and releases nothing, so the module handle and the function pointer keep
  // working afterwards.
  if (handle_value(hLibModule) != kShcore) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

}  // namespace kestavion_platform::win32
