#pragma once
// The settings: the record `AppConfig`, its file "config.toml" in the data folder, `load_config`
// (never fails: any problem gives the defaults) and `save_config` (writes the whole file).
//
// No settings object lives in memory: read the file anew whenever a setting is needed, and change
// settings with one load-change-save under the settings lock:
//
//   auto cfg = kestavion_core::config::load_config();
//   auto saved = kestavion_core::config::update_config([&](AppConfig& c) { c.history.enabled = false; });
//   auto checked = update_config([&](AppConfig& c) -> std::expected<void, std::string> {
//     if (bad) return std::unexpected("Ungültig.");   // nothing is saved, the text is returned
//     c.hotkeys.dictation = binding;
//     return {};
//   });
//
// The account API key `cloud.kestavion_api_key` lives in the credential store (one entry per data
// folder, kestavion_platform::credentials::default_store()), never in the file.
#include "kestavion_hotkey/hotkey_config.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestavion_core::config {

// One key binding (the hotkey library's record): modifier names and the main key's name, empty for
// a chord of modifiers only. Holds what it was given; checking is validate_hotkey_binding's job.
using HotkeyConfig = kestavion_hotkey::HotkeyConfig;

// Appends one member of a JSON object whose value is a binding: a comma unless `first`, the quoted
// name, a colon and the binding's JSON form.
void serialize_hotkey_entry(std::string& out, std::string_view name, const HotkeyConfig& binding, bool first);

HotkeyConfig default_dictation_binding();    // Ctrl + Win, no key
HotkeyConfig default_toggle_binding();       // Ctrl + Shift, no key
HotkeyConfig default_cancel_binding();       // Ctrl + Alt + Esc
HotkeyConfig default_persona_slot_binding(int slot);  // Ctrl + Alt + F<slot>, slots 1 to 4
HotkeyConfig default_paste_last_binding();   // Ctrl + Alt + V

struct HotkeyBindings {
  HotkeyConfig dictation = default_dictation_binding();
  HotkeyConfig dictation_toggle = default_toggle_binding();
  HotkeyConfig cancel = default_cancel_binding();
  HotkeyConfig persona_slot_1 = default_persona_slot_binding(1);
  HotkeyConfig persona_slot_2 = default_persona_slot_binding(2);
  HotkeyConfig persona_slot_3 = default_persona_slot_binding(3);
  HotkeyConfig persona_slot_4 = default_persona_slot_binding(4);
  HotkeyConfig paste_last_transcript = default_paste_last_binding();

  bool operator==(const HotkeyBindings&) const = default;
};

struct HistoryConfig {
  bool enabled = true;
  std::uint32_t max_entries = 500;

  bool operator==(const HistoryConfig&) const = default;
};

struct CloudConfig {
  std::optional<std::string> kestavion_api_key;  // kept in the credential store, never in the file
  std::optional<std::string> persona_source;
  std::optional<std::string> persona_channel;

  bool operator==(const CloudConfig&) const = default;
};

struct StatsConfig {
  std::uint32_t typing_wpm = 45;
  bool cloud_sync_enabled = false;

  bool operator==(const StatsConfig&) const = default;
};

struct AudioConfig {
  std::optional<std::string> selected_mic;  // none: the system's default input

  bool operator==(const AudioConfig&) const = default;
};

// The persona id used per application category when styles are chosen automatically.
struct AppStylesConfig {
  bool auto_detect = true;
  std::string email = "email-de";
  std::string social_media = "social-media";
  std::string code = "standard";
  std::string editor = "roh";
  std::string browser = "standard";
  std::string default_ = "standard";  // key "default": category Unknown, and always while !auto_detect

  bool operator==(const AppStylesConfig&) const = default;
};

struct TranslateConfig {
  bool enabled = false;
  std::string source = "auto";
  std::string target = "de";

  bool operator==(const TranslateConfig&) const = default;
};

// The settings record; a default-constructed AppConfig holds every default.
struct AppConfig {
  HotkeyBindings hotkeys;
  std::optional<HotkeyConfig> hotkey;  // old single binding; moved into hotkeys.dictation on load
  HistoryConfig history;
  CloudConfig cloud;
  StatsConfig stats;
  AudioConfig audio;
  AppStylesConfig app_styles;
  TranslateConfig translate;
  bool onboarding_complete = false;

  bool operator==(const AppConfig&) const = default;
};

// The settings file: the data folder joined with "config.toml"; none without a data folder.
std::optional<std::filesystem::path> config_path();

// Reads the settings anew. Never fails and never writes: no data folder, no file, an unreadable
// or broken file all give the defaults. The account key comes from the credential store when it
// holds one for this data folder, else from a plain `kestavion_api_key` in a file that loaded.
AppConfig load_config();

// Writes the whole record (the account key goes to the credential store, or is removed from it
// when none). Errors are German texts: "APPDATA nicht gesetzt", "Verzeichnis erstellen
// fehlgeschlagen: {}", "Konfiguration serialisieren fehlgeschlagen: {}", "Konfiguration schreiben
// fehlgeschlagen: {}". An existing file that does not load is first renamed beside itself to
// "config.toml.invalid-<unix ms>", so a hand-edited file is never lost.
std::expected<void, std::string> save_config(const AppConfig& config);

namespace detail {
std::expected<AppConfig, std::string> update_config(
    const std::function<std::expected<void, std::string>(AppConfig&)>& change);
}

// Load, change, save under the process-wide settings lock, which every load and save also takes,
// so two changes never overwrite each other. `change` returns void, or an
// std::expected<void, std::string> whose error cancels the save and is returned. Gives the record
// as saved. Keep `change` short: every settings read in the process waits for it.
template <class F>
std::expected<AppConfig, std::string> update_config(F&& change) {
  return detail::update_config([&](AppConfig& c) -> std::expected<void, std::string> {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, AppConfig&>>) {
      std::invoke(change, c);
      return {};
    } else {
      return std::invoke(change, c);
    }
  });
}

}  // namespace kestavion_core::config
