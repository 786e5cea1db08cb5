#pragma once
// The dictation hotkey at start: the stored binding, then a fixed list of fallbacks; the first one
// that registers wins, a winning fallback is saved as the new binding, and the outcome goes into
// the HotkeyStatus that the application information reports.
//
//   auto outcome = register_dictation_hotkey_with_fallback(cfg, *runtime);   // cfg may change
//   record_dictation_hotkey_outcome(outcome, *status);                     // logs, sets the status
//   tooltip = fmt::format("Kestavion - Push-to-talk: {}", format_binding(cfg.hotkeys.dictation));
#include "kestavion_app/hotkey_runtime.hpp"
#include "kestavion_core/config.hpp"

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace kestavion_app {

// The modifiers in stored order and the key (when not empty), joined by " + ".
std::string format_binding(const HotkeyConfig& binding);

// Appends the binding unless an equal one (same key, same modifier names in the same order, byte
// for byte) is already in the list.
void push_unique_binding(std::vector<HotkeyConfig>& candidates, const HotkeyConfig& binding);

// The stored binding first, then Ctrl + Win, Ctrl + Alt, Ctrl + Alt + F8, Ctrl + Alt + F9,
// Ctrl + Shift + Space, Alt + Shift + Space, duplicates dropped.
std::vector<HotkeyConfig> dictation_hotkey_candidates(const HotkeyConfig& stored);

struct DictationHotkeyOutcome {
  enum class Kind { Stored, Fallback, None };
  Kind kind = Kind::None;
  // Fallback: the warning for the user; None: the display text of the last candidate's error.
  std::string text;
};

using RegisterFn = std::function<std::expected<void, HotkeyError>(const HotkeyConfig&)>;

// Tries the candidates in order with `register_fn`. A winning fallback becomes the record's
// dictation binding and is saved (only that binding is written; a failed save is logged WARN
// "fallback hotkey could not be persisted" and the fallback stays in effect for this run).
DictationHotkeyOutcome register_dictation_hotkey_with_fallback(kestavion_core::config::AppConfig& config,
                                                               const RegisterFn& register_fn);
DictationHotkeyOutcome register_dictation_hotkey_with_fallback(kestavion_core::config::AppConfig& config,
                                                               HotkeyRuntime& runtime);

// Logs the outcome (nothing for the stored binding) and writes the status once.
void record_dictation_hotkey_outcome(const DictationHotkeyOutcome& outcome, HotkeyStatus& status);

}  // namespace kestavion_app
