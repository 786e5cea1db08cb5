#pragma once
// The real backend as the Win32 calls and the audio host reach it: the loaded module's interfaces
// (null while the virtual backend serves), and the handles of real windows, monitors and processes.
#include <cstdint>
#include <optional>
#include <string>

#include "kestavion_platform/win32.hpp"
#include "real_api.hpp"

namespace kestavion_platform::real_backend {

real::Desktop* desktop();
real::Audio* audio();

// Handles of the real desktop carry a tag above any X id and any virtual handle, so that they
// never equal a virtual window's.
inline constexpr std::uint64_t kWindowTag = std::uint64_t{1} << 40;
inline constexpr std::uint64_t kMonitorTag = std::uint64_t{2} << 40;
inline constexpr std::uint64_t kProcessTag = std::uint64_t{3} << 40;
inline constexpr std::uint64_t kTagMask = ~(kWindowTag - 1);

inline win32::HWND window_handle(std::uint64_t xid) {
  return xid ? win32::handle_from_value<win32::HWND>(kWindowTag | xid) : nullptr;
}
// The X window of a real window handle; none for a virtual one.
inline std::optional<std::uint64_t> real_window(win32::HWND hwnd) {
  const auto v = win32::handle_value(hwnd);
  if ((v & kTagMask) != kWindowTag || !desktop()) return std::nullopt;
  return v & ~kTagMask;
}

// Processes by their /proc entry (win32_system.cpp).
win32::HANDLE open_process(win32::DWORD pid);
bool is_process(win32::HANDLE handle);
win32::BOOL query_image_name(win32::HANDLE handle, win32::WCHAR* buffer, win32::DWORD* size);
win32::BOOL close_process(win32::HANDLE handle);

}  // namespace kestavion_platform::real_backend
