#pragma once
// Which backend of the platform layer serves the Win32-shaped calls and the audio host: the
// virtual desktop (deterministic, driven by tests and the test-control channel) or the real one
// (the X11 desktop and the PulseAudio sound server, which PipeWire serves as well).
//
// Chosen once at start-up:
//   KESTAVION_DESKTOP=real or =virtual   forces one;
//   otherwise                            real when an X11 display is set (DISPLAY) and the
//                                        test-control channel (KESTAVION_TEST_CONTROL) is off.
// The real backend lives in a module of its own (libkestavion-platform-real.so) that is loaded only
// when it is chosen, so the virtual desktop never maps the X11 or PulseAudio libraries. The window
// shell's own windows stay where they are (they are not the desktop's other programs); the real
// backend serves the keyboard, typing and the clipboard, the other programs' windows and the
// foreground, monitors and the pointer, and the microphone.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kestavion_platform::backend {

enum class Kind { Virtual, Real };

struct Choice {
  Kind kind = Kind::Virtual;
  bool forced = false;               // by KESTAVION_DESKTOP
  bool wayland_without_x11 = false;  // a Wayland session without an X11 display
  bool wayland_with_x11 = false;     // a Wayland session whose X11 display (XWayland) reaches only X11 programs
  std::string reason;                // for the log
};

// From KESTAVION_DESKTOP, DISPLAY, WAYLAND_DISPLAY and KESTAVION_TEST_CONTROL.
Choice choose();

// Switch the Win32 calls (X11) or the audio host (PulseAudio) to the real backend: load the module
// and connect. Once per process and for its whole life; the error says why it cannot be done.
std::expected<void, std::string> use_real_desktop();
std::expected<void, std::string> use_real_audio();

Kind desktop_kind();
Kind audio_kind();
std::string_view name(Kind kind);  // "real", "virtual"

// The start-up step: choose, switch when the real backend is chosen, and log the outcome (and,
// once, that a Wayland session without X11 has no global hotkeys and no typing, or that with
// XWayland they reach only the X11 programs). A real backend
// that cannot be used falls back to the virtual one with a warning; an error only when it was
// forced.
std::expected<Kind, std::string> start();

// What to do when the real desktop loses its X server (called once, on the desktop's event thread;
// the process should end: no hotkey, typing or window reaches a desktop any more). Without a
// handler the loss is only logged.
void on_display_lost(std::function<void()> handler);

// Gives back what the real desktop borrowed from the X server (the key codes that typing mapped to
// characters the key map lacks) and stops typing those. Called on every way out of the process,
// which ends without destructors; nothing happens on the virtual desktop or a lost connection.
void shutdown();

}  // namespace kestavion_platform::backend
