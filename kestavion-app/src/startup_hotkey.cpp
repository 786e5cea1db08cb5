/*
 * Registers the dictation hotkey at start-up: the stored binding is tried first, then a fixed row
 * of fallbacks, until one registration succeeds. A fallback that took is written into the caller's
 * config and then into the config file, so the caller must read the binding after registration,
 * not before. The outcome's kind and text then go to the recording step, which turns them into the
 * hotkey status and a log line.
 */
#include "kestavion_app/startup_hotkey.hpp"

#include "kestavion_base/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kestavion_app {

namespace klog = kestavion_base::log;
namespace config = kestavion_core::config;

namespace {
constexpr std::string_view kTarget = "kestavion_app";
}  // namespace

std::string format_binding(const HotkeyConfig& binding) {
  return binding.display();
}

void push_unique_binding(std::vector<HotkeyConfig>& candidates, const HotkeyConfig& binding) {
  if (std::ranges::find(candidates, binding) == candidates.end()) candidates.push_back(binding);
}

// The order is the order of trial. A stored Ctrl+Alt+F8 stays in front and its later twin in the
// fallback row is dropped, so no binding is tried twice.
std::vector<HotkeyConfig> dictation_hotkey_candidates(const HotkeyConfig& stored) {
  std::vector<HotkeyConfig> candidates;
  push_unique_binding(candidates, stored);
  for (const HotkeyConfig& fallback : {config::default_dictation_binding(), HotkeyConfig{{"Ctrl", "Alt"}, ""},
                                       HotkeyConfig{{"Ctrl", "Alt"}, "F8"}, HotkeyConfig{{"Ctrl", "Alt"}, "F9"},
                                       HotkeyConfig{{"Ctrl", "Shift"}, "Space"},
                                       HotkeyConfig{{"Alt", "Shift"}, "Space"}}) {
    push_unique_binding(candidates, fallback);
  }
  return candidates;
}

DictationHotkeyOutcome register_dictation_hotkey_with_fallback(config::AppConfig& cfg, const RegisterFn& register_fn) {
  // A copy, because cfg.hotkeys.dictation is overwritten below while the message still needs the
  // old binding.
  const HotkeyConfig stored = cfg.hotkeys.dictation;
  std::string last_error;
  for (const auto& candidate : dictation_hotkey_candidates(stored)) {
    auto registered = register_fn(candidate);
    if (!registered) {
      // Each failure replaces the one before, so the text reported in the end is that of the last
      // candidate.
      last_error = registered.error().display();
      continue;
    }
    // The stored binding is the first candidate, so this path leaves both cfg and the file
    // untouched.
    if (candidate == stored) return {DictationHotkeyOutcome::Kind::Stored, {}};

    cfg.hotkeys.dictation = candidate;
    cfg.hotkey.reset();
    // Only the binding is written: the rest of the file stays as it is now.
    auto saved = config::update_config([&](config::AppConfig& c) {
      c.hotkeys.dictation = candidate;
      c.hotkey.reset();
    });
    // A failed save is only logged: the hotkey is registered and cfg already holds it for this
    // run.
    if (!saved) klog::warn(kTarget, "fallback hotkey could not be persisted", {{"error", saved.error()}});
    return {DictationHotkeyOutcome::Kind::Fallback,
            fmt::format("Der konfigurierte Hotkey {} war bereits belegt. Kestavion verwendet vorübergehend {}.",
                        format_binding(stored), format_binding(candidate))};
  }
  // Reached when every candidate failed. The list holds at least the stored binding, so last_error
  // comes from a real attempt.
  return {DictationHotkeyOutcome::Kind::None, last_error};
}

DictationHotkeyOutcome register_dictation_hotkey_with_fallback(config::AppConfig& cfg, HotkeyRuntime& runtime) {
  return register_dictation_hotkey_with_fallback(
      cfg, [&](const HotkeyConfig& binding) { return runtime.register_binding(binding); });
}

void record_dictation_hotkey_outcome(const DictationHotkeyOutcome& outcome, HotkeyStatus& status) {
  switch (outcome.kind) {
    case DictationHotkeyOutcome::Kind::Stored:
      status.store({true, std::nullopt});
      return;
    case DictationHotkeyOutcome::Kind::Fallback:
      klog::warn(kTarget, "dictation hotkey fallback activated", {{"message", outcome.text}});
      status.store({true, outcome.text});
      return;
    case DictationHotkeyOutcome::Kind::None: {
      auto warning = fmt::format(
          "Kein globaler Hotkey konnte registriert werden. Die App startet trotzdem, aber Diktat ist erst nach "
          "einer freien Tastenkombination aktiv. Ursache: {}",
          outcome.text);
      klog::warn(kTarget, "dictation hotkey unavailable at startup", {{"message", warning}});
      // The text is moved away here, so the log line has to come first.
      status.store({false, std::move(warning)});
      return;
    }
  }
}

}  // namespace kestavion_app
