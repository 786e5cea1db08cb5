// Where the overlay goes: the monitor under the cursor, read through the Win32-shaped calls.
#include "kestavion_app/overlay.hpp"

#include "kestavion_platform/win32.hpp"

#include <cmath>
#include <limits>

namespace kestavion_app {

namespace win32 = kestavion_platform::win32;

namespace {

// Saturating, NaN to 0.
win32::LONG to_i32(double v) {
  // NaN compares false with both bounds, so without this test it would reach the cast at the end,
  // where converting it is undefined.
  if (std::isnan(v)) return 0;
  // The bounds are compared as doubles, since casting an out-of-range double to LONG is undefined.
  // Values in between lose their fraction: 12.9 becomes 12.
  if (v <= static_cast<double>(std::numeric_limits<win32::LONG>::min())) return std::numeric_limits<win32::LONG>::min();
  if (v >= static_cast<double>(std::numeric_limits<win32::LONG>::max())) return std::numeric_limits<win32::LONG>::max();
  return static_cast<win32::LONG>(v);
}

// The monitor's effective DPI over 96, looked up at run time; 1 when unavailable.
double scale_factor(win32::HMONITOR monitor) {
  using GetDpiFn = win32::HRESULT (*)(win32::HMONITOR, win32::MONITOR_DPI_TYPE, win32::UINT*, win32::UINT*);
  const auto module = win32::LoadLibraryW(u"shcore.dll");
  if (!module) return 1.0;
  const auto proc = reinterpret_cast<GetDpiFn>(win32::GetProcAddress(module, "GetDpiForMonitor"));
  double scale = 1.0;
  win32::UINT dpi_x = 0;
  win32::UINT dpi_y = 0;
  // A failed call or a DPI of 0 leaves the scale at 1. A reported 144 gives 144 / 96 = 1.5.
  if (proc && proc(monitor, win32::MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y) == win32::S_OK && dpi_x > 0) {
    scale = static_cast<double>(dpi_x) / win32::USER_DEFAULT_SCREEN_DPI;
  }
  win32::FreeLibrary(module);
  return scale;
}

}  // namespace

std::pair<double, double> compute_overlay_position(std::optional<std::pair<double, double>> cursor) {
  win32::HMONITOR monitor = nullptr;
  // Gives null for a cursor outside the monitors, and the next line then falls back to the primary
  // one.
  if (cursor) monitor = win32::MonitorFromPoint({to_i32(cursor->first), to_i32(cursor->second)}, win32::MONITOR_DEFAULTTONULL);
  if (!monitor) monitor = win32::MonitorFromPoint({0, 0}, win32::MONITOR_DEFAULTTOPRIMARY);

  win32::MONITORINFO info{};
  // GetMonitorInfoW requires the size to be set before the call.
  info.cbSize = sizeof info;
  win32::LONG left = 0;
  win32::LONG top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (monitor && win32::GetMonitorInfoW(monitor, &info)) {
    left = info.rcMonitor.left;
    top = info.rcMonitor.top;
    // Widened to 64 bits first, so the subtraction cannot overflow LONG.
    width = static_cast<std::uint32_t>(std::int64_t{info.rcMonitor.right} - info.rcMonitor.left);
    height = static_cast<std::uint32_t>(std::int64_t{info.rcMonitor.bottom} - info.rcMonitor.top);
  }
  const double s = monitor ? scale_factor(monitor) : 1.0;
  // Dividing by the scale turns pixels into logical units. A 1920x1080 monitor at the origin with
  // scale 1.5 is 1280x720, so the overlay is centred on x = 640 and its lower edge sits at 720 -
  // 88 = 632.
  const double x = left / s + (width / s) * 0.5 - kOverlayWidth / 2;
  const double y = top / s + height / s - kOverlayHeight - 88.0;
  return {x, y};
}

std::pair<double, double> compute_overlay_position(OverlayHost& host) {
  return compute_overlay_position(host.cursor_position());
}

}  // namespace kestavion_app
