#pragma once
// Puts finished text into the focused application, the way the user would type or paste it.
//
//   auto method = kestavion_inject::InjectMethod::parse(persona_output_mode);   // "sendinput", "both", ...
//   if (auto r = kestavion_inject::inject_text(text, method, noted_window); !r) {
//     klog::error(target, "inject failed", {{"error", r.error().display()}});
//   }
//
// Typing sends every UTF-16 unit of the text as a KEYEVENTF_UNICODE key press (no virtual keys, so
// line breaks and tabs go as their characters). A paste puts the text on the clipboard, sends
// Ctrl+V and writes the user's earlier clipboard text back 250 ms later on a short-lived thread.
// Log target: "kestavion_inject".
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kestavion_platform/win32.hpp"

namespace kestavion_inject {

// How text is injected; one byte: Clipboard 0, SendInput 1, Both 2.
struct InjectMethod {
  enum Value : std::uint8_t { Clipboard = 0, SendInput = 1, Both = 2 };

  constexpr InjectMethod(Value v = Clipboard) : value(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const { return value; }         // switch and compare like the enum

  // Exactly "sendinput" gives SendInput, exactly "both" gives Both, anything else Clipboard.
  static InjectMethod parse(std::string_view text);

  // "Clipboard", "SendInput" or "Both".
  std::string_view name() const;

  Value value;
};

struct KeyInjectionError {
  enum class Kind { PartialSend, TargetInvalid, TargetNotFocused };

  Kind kind = Kind::PartialSend;
  std::uint32_t expected = 0;  // PartialSend: inputs handed to SendInput
  std::uint32_t sent = 0;      // PartialSend: inputs it inserted
  std::uint32_t reason = 0;    // PartialSend: the Win32 error SendInput gave for the rest (0: none)

  static KeyInjectionError partial_send(std::uint32_t expected, std::uint32_t sent, std::uint32_t reason = 0) {
    return {Kind::PartialSend, expected, sent, reason};
  }
  static KeyInjectionError target_invalid() { return {Kind::TargetInvalid, 0, 0, 0}; }
  static KeyInjectionError target_not_focused() { return {Kind::TargetNotFocused, 0, 0, 0}; }

  // "SendInput processed {sent}/{expected} inputs", "target window is no longer valid",
  // "target window could not be focused".
  std::string display() const;

  bool operator==(const KeyInjectionError&) const = default;
};

struct ClipboardError {
  std::string message;  // WriteFailed: the platform's error text

  static ClipboardError write_failed(std::string m) { return {std::move(m)}; }

  // "clipboard write failed: {message}"
  std::string display() const;

  bool operator==(const ClipboardError&) const = default;
};

struct InjectError {
  std::variant<ClipboardError, KeyInjectionError> error;

  bool is_clipboard() const { return std::holds_alternative<ClipboardError>(error); }
  bool is_key_injection() const { return std::holds_alternative<KeyInjectionError>(error); }
  const ClipboardError& clipboard() const { return std::get<ClipboardError>(error); }
  const KeyInjectionError& key_injection() const { return std::get<KeyInjectionError>(error); }

  // "clipboard: {inner}" or "key injection: {inner}"
  std::string display() const;

  // What the user is told (the status pill): a short German sentence on what happened and why
  // ("Nicht eingefügt: Taste gehalten."), without the technical detail of display(), which the log
  // keeps.
  std::string user_message() const;

  bool operator==(const InjectError&) const = default;
};

// Injects UTF-8 text into the focused window. With a target window, that window is first brought
// back to the foreground; when that fails the injection goes on into whatever window has the focus
// (a warning is logged). Blocks for the waits of the method (up to about a third of a second).
std::expected<void, InjectError> inject_text(std::string_view text, InjectMethod method,
                                             std::optional<kestavion_platform::win32::HWND> target = std::nullopt);

// Types the text as Unicode key presses in one SendInput call (after 30 ms); empty text returns at once.
std::expected<void, KeyInjectionError> type_text_sendinput(std::string_view text);

// Pastes the text with Ctrl+V through the clipboard, restoring the earlier clipboard text 250 ms later.
std::expected<void, InjectError> paste_via_clipboard(std::string_view text);

// Replaces the clipboard's content with the text as CF_UNICODETEXT.
std::expected<void, ClipboardError> set_clipboard_text(std::string_view text);

// Waits until no clipboard write-back of an earlier paste is outstanding; false on time-out. Lets
// shutdown (and tests) make sure the user's clipboard text is back before going on.
bool wait_clipboard_restored(std::chrono::milliseconds timeout);

}  // namespace kestavion_inject
