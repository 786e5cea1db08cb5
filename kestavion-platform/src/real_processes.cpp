// Processes of the real desktop: a handle notes the executable path of /proc/<pid>/exe at the time
// it is opened. A process of another user (whose path this one may not read) is refused as Windows
// refuses a protected process.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <string>

#include "real_backend.hpp"
#include "untrusted_text.hpp"
#include "virtual_desktop_impl.hpp"

namespace kestavion_platform::real_backend {

namespace {

constexpr std::string_view kDeleted = " (deleted)";  // the kernel's mark of a replaced executable

struct Handles {
  std::mutex m;
  std::map<std::uint64_t, std::u16string> paths;
  std::uint64_t next = 0;
};

// The table lives on the heap and is never freed, so a call made during static destruction still
// finds a working mutex and map.
Handles& handles() {
  static auto* h = new Handles;
  return *h;
}

}  // namespace

win32::HANDLE open_process(win32::DWORD pid) {
  if (pid == 0) return vdesk::fail_with<win32::HANDLE>(win32::ERROR_INVALID_PARAMETER, nullptr);
  char buffer[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
  if (n < 0) {
    const auto error = (errno == EACCES || errno == EPERM) ? win32::ERROR_ACCESS_DENIED : win32::ERROR_INVALID_PARAMETER;
    return vdesk::fail_with<win32::HANDLE>(error, nullptr);
  }
  // readlink neither adds a terminator nor reports truncation, so a completely filled buffer may
  // hold a cut path and is refused instead of stored.
  if (static_cast<std::size_t>(n) == sizeof buffer) return vdesk::fail_with<win32::HANDLE>(win32::ERROR_INSUFFICIENT_BUFFER, nullptr);
  std::string_view path(buffer, static_cast<std::size_t>(n));
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  auto& h = handles();
  std::lock_guard lock(h.m);
  // The tag marks the value as a process handle, and the counter only rises, so a closed handle's
  // number is not handed out again here. The first handle is kProcessTag | 1.
  const std::uint64_t value = kProcessTag | ++h.next;
  h.paths[value] = real::untrusted_utf8(path, PATH_MAX);
  return win32::handle_from_value<win32::HANDLE>(value);
}

// Tests the tag bits alone and takes no lock, so a closed handle still answers true; the lookup in
// query_image_name or close_process decides whether it is open.
bool is_process(win32::HANDLE handle) { return (win32::handle_value(handle) & kTagMask) == kProcessTag; }

win32::BOOL query_image_name(win32::HANDLE handle, win32::WCHAR* buffer, win32::DWORD* size) {
  auto& h = handles();
  std::lock_guard lock(h.m);
  auto it = h.paths.find(win32::handle_value(handle));
  if (it == h.paths.end()) return vdesk::fail_with(win32::ERROR_INVALID_HANDLE, win32::FALSE);
  if (!buffer || !size) return vdesk::fail_with(win32::ERROR_INVALID_PARAMETER, win32::FALSE);
  const auto& path = it->second;
  // On entry *size is the capacity with the terminator, on success the length without it. A path
  // of 10 units needs at least 11 and reports 10; on failure *size stays as it was.
  if (path.size() + 1 > *size) return vdesk::fail_with(win32::ERROR_INSUFFICIENT_BUFFER, win32::FALSE);
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = u'\0';
  *size = static_cast<win32::DWORD>(path.size());
  return win32::TRUE;
}

win32::BOOL close_process(win32::HANDLE handle) {
  auto& h = handles();
  std::lock_guard lock(h.m);
  if (h.paths.erase(win32::handle_value(handle)) == 0) return vdesk::fail_with(win32::ERROR_INVALID_HANDLE, win32::FALSE);
  return win32::TRUE;
}

}  // namespace kestavion_platform::real_backend
