#pragma once
// The interface between the platform library and its real-desktop module
// (libkestavion-platform-real.so), which holds everything that talks to the X server (libxcb) and to
// the sound server (libpulse). The module is loaded with dlopen only when the real backend is chosen,
// so a process on the virtual desktop never maps those libraries. Both sides are built together by
// the same compiler, so the interface is plain C++.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestavion_platform/audio_host.hpp"

namespace kestavion_platform::real {

inline constexpr int kInterfaceVersion = 2;
inline constexpr const char* kModuleFile = "libkestavion-platform-real.so";
inline constexpr const char* kOpenDesktopSymbol = "kestavion_real_open_desktop";
inline constexpr const char* kOpenAudioSymbol = "kestavion_real_open_audio";

enum class LogLevel { Debug, Info, Warn, Error };
using LogFields = std::vector<std::pair<std::string, std::string>>;

// The library's side, called by the module (from any of its threads).
class Host {
 public:
  virtual void log(LogLevel level, std::string_view message, const LogFields& fields) = 0;
  // A grabbed chord went down; `repeat` for the auto-repeat of a key that is held.
  virtual void hotkey(std::uint64_t grab, bool repeat) = 0;
  // A key went down or up anywhere on the display (only while the module watches the keys).
  virtual void key_input() = 0;
  // The window manager's active window changed (0: none); pid 0 when it is not known.
  virtual void foreground_changed(std::uint64_t window, std::uint32_t pid) = 0;
  // The connection to the X server is lost (once): nothing reaches the desktop any more.
  virtual void display_lost() = 0;
  // The sound server's sources or its default source may have changed (Audio::sources answers anew).
  virtual void audio_devices_changed() = 0;

 protected:
  ~Host() = default;
};

// One SendInput keyboard event: a virtual key, or with KEYEVENTF_UNICODE one UTF-16 unit.
struct KeyInput {
  std::uint16_t vk = 0;
  std::uint16_t unit = 0;
  std::uint32_t flags = 0;
};

struct SendResult {
  std::uint32_t inserted = 0;
  std::uint32_t error = 0;  // Win32 last-error code when fewer than all were inserted
};

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

struct Monitor {
  Rect rect;
  Rect work;
  std::uint32_t dpi = 96;      // effective: the desktop's scaling (Xft.dpi), else 96
  std::uint32_t raw_dpi = 96;  // from the monitor's physical size
  bool primary = false;
};

// The X11 desktop. Windows are X window ids. Errors are Win32 last-error codes.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // Keyboard. `modifiers` is a MOD_* mask without MOD_NOREPEAT.
  virtual std::expected<std::uint64_t, std::uint32_t> grab(std::uint32_t modifiers, std::uint32_t vk) = 0;
  virtual void ungrab(std::uint64_t grab) = 0;
  // Key transitions reported through Host::key_input; false when the display cannot report them.
  virtual bool watch_keys(bool on) = 0;
  virtual bool key_down(std::uint32_t vk) = 0;
  // Keys go out only while the user holds no modifier key (up to a few seconds' wait, else
  // ERROR_TIMEOUT); a text with a character that cannot be typed is refused whole (ERROR_NOT_SUPPORTED).
  virtual SendResult send_input(const std::vector<KeyInput>& inputs) = 0;
  // Gives back what typing borrowed (key codes mapped to characters the key map lacks) and borrows
  // nothing more; on every way out of the process, so that the X session keeps its key map.
  virtual void close() = 0;

  // Windows of other programs (and of this one: the caller decides what to show of those).
  virtual std::uint64_t active_window() = 0;
  virtual bool window_exists(std::uint64_t window) = 0;
  virtual bool window_visible(std::uint64_t window) = 0;
  virtual bool window_iconic(std::uint64_t window) = 0;
  // Restores (maps) a window, or asks the window manager to minimise it.
  virtual void show_window(std::uint64_t window, bool restore) = 0;
  virtual void raise_window(std::uint64_t window) = 0;
  virtual bool activate_window(std::uint64_t window) = 0;
  virtual std::uint32_t window_pid(std::uint64_t window) = 0;                    // 0: unknown
  virtual std::optional<std::u16string> window_title(std::uint64_t window) = 0;  // none: no window
  virtual std::optional<Rect> window_rect(std::uint64_t window) = 0;

  virtual std::vector<Monitor> monitors() = 0;
  virtual std::optional<std::pair<std::int32_t, std::int32_t>> cursor() = 0;

  // The CLIPBOARD selection. take: own it with this text (none: empty); 0 or an error code.
  virtual std::uint32_t clipboard_take(std::optional<std::u16string> text) = 0;
  virtual bool clipboard_has_text() = 0;
  virtual std::optional<std::u16string> clipboard_text() = 0;
  virtual std::uint32_t clipboard_sequence() = 0;
};

struct Source {
  std::string name;         // the sound server's name, stable while the device exists
  std::string description;  // what users see
  audio::StreamConfig config;
};

struct SourceList {
  std::vector<Source> sources;
  std::optional<std::string> default_name;
};

// A capture stream; destroying it stops it, after which no callback runs.
class Capture {
 public:
  virtual ~Capture() = default;
  virtual std::expected<void, std::string> start() = 0;
};

// Whole frames of interleaved samples in the stream's format.
using CaptureData = std::function<void(const void* data, std::size_t bytes)>;
using CaptureError = std::function<void(const std::string& message)>;

class Audio {
 public:
  virtual ~Audio() = default;
  // The list as the server last reported it: asked anew only after the server announced a change
  // (Host::audio_devices_changed), or every time while it cannot announce them.
  virtual std::expected<SourceList, std::string> sources() = 0;
  virtual std::unique_ptr<Capture> capture(const std::string& source, const audio::StreamConfig& config,
                                           CaptureData data, CaptureError error) = 0;
};

// The entry points: Part* kestavion_real_open_<part>(int version, Host* host, std::string* error),
// null with the reason in *error when the part cannot be opened.

}  // namespace kestavion_platform::real
