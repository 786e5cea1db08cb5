#pragma once
// The application side of cloud sync, shared by the dictionary and the snippets: a side type names
// what differs (store type, slot, managed store, file, event, texts); the steps here are the same
// for both: the ensure step that builds a side's store on demand, the re-read of the managed store
// after sync work rewrote its file, and the update event.
#include "kestavion_app/app_state.hpp"
#include "kestavion_base/http.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_core/config.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace kestavion_app::sync {

inline constexpr std::string_view kNotLoggedIn = "Nicht eingeloggt - bitte zuerst anmelden.";
inline constexpr std::string_view kNoDataFolder = "APPDATA-Pfad konnte nicht ermittelt werden.";

struct DictionarySide {
  using Store = kestavion_dictionary::cloud_sync::CloudSyncedDictionary;
  static constexpr const char* kFile = "dictionary.json";
  static constexpr std::string_view kEvent = "dictionary-updated";
  static constexpr std::string_view kCommandTarget = "kestavion_app::sync_commands";
  static constexpr std::string_view kNotInitialized = "CloudSyncedDictionary not initialized";
  static constexpr std::string_view kReloadFailed = "dictionary state reload after sync op failed: ";

  static const DictionarySyncSlot& slot(const AppState& s) { return s.dictionary_sync; }
  static const kestavion_base::Locked<kestavion_dictionary::LocalJsonDictionary>& local(const AppState& s) { return s.dictionary; }
};

struct SnippetsSide {
  using Store = kestavion_snippets::cloud_sync::CloudSyncedSnippets;
  static constexpr const char* kFile = "text_snippets.json";
  static constexpr std::string_view kEvent = "text-snippets-updated";
  static constexpr std::string_view kCommandTarget = "kestavion_app::sync_commands_snippets";
  static constexpr std::string_view kNotInitialized = "CloudSyncedSnippets not initialized";
  static constexpr std::string_view kReloadFailed = "snippets state reload after sync op failed: ";

  static const SnippetsSyncSlot& slot(const AppState& s) { return s.snippets_sync; }
  static const kestavion_base::Locked<kestavion_snippets::LocalJsonSnippets>& local(const AppState& s) { return s.snippets; }
};

// A text for a log line: error texts can quote whole server replies.
inline std::string log_text(std::string_view prefix, std::string_view text) {
  return std::string(prefix) + kestavion_base::http::shorten_for_message(text);
}

// Makes sure the side's slot holds a store built for the account key the settings hold now: an
// existing one for the same key is kept with its session; otherwise a new one (disabled, without a
// session) replaces whatever the slot held. The store is built outside the slot's lock; under the
// write lock the slot and the settings are looked at again, so that a store another command
// installed meanwhile for the same key (and a session opened on it) survives, and a store for a
// key that was removed or replaced meanwhile (a sign-out, which empties the slots) is never
// installed. Errors: "Nicht eingeloggt - bitte zuerst anmelden.", "APPDATA-Pfad konnte nicht
// ermittelt werden.", and the store's load and client texts.
template <class Side>
std::expected<void, std::string> ensure(const AppState& state) {
  namespace config = kestavion_core::config;
  const auto& slot = Side::slot(state);
  // The key changes only by the user's hand: a second look settles a change during the build.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto key = config::load_config().cloud.kestavion_api_key;
    if (!key) break;
    if (slot.read([&](const auto& s) { return s && s->api_key() == *key; })) return {};
    const auto file = state.services.data_file(Side::kFile);
    if (!file) return std::unexpected(std::string(kNoDataFolder));
    auto built = Side::Store::open(*key, *file);
    if (!built) return std::unexpected(std::move(built.error()));
    const bool installed = slot.write([&](auto& s) {
      if (s && s->api_key() == *key) return true;
      if (config::load_config().cloud.kestavion_api_key != key) return false;
      s.emplace(std::move(*built));
      return true;
    });
    if (installed) return {};
  }
  return std::unexpected(std::string(kNotLoggedIn));
}

// Re-reads the managed store from its file under the store's write lock; the error on failure
// (the managed store then keeps its list).
template <class Side>
auto reload_managed(const AppState& state) {
  return Side::local(state).write([](auto& store) { return store.reload(); });
}

// Sends the side's update event (no payload) to every page.
template <class Side>
std::expected<void, std::string> emit_update(const AppState& state) {
  if (!state.services.emit) return std::unexpected(std::string("no event target"));
  return state.services.emit(Side::kEvent, nullptr);
}

// After a sync command rewrote the side's file: the managed store re-reads it (a failure is only
// logged) and the pages are told (a failed emission is ignored). Never called with a slot lock held.
template <class Side>
void publish_file_change(const AppState& state) {
  if (auto reloaded = reload_managed<Side>(state); !reloaded) {
    kestavion_base::log::warn(Side::kCommandTarget, log_text(Side::kReloadFailed, reloaded.error().display()));
  }
  (void)emit_update<Side>(state);
}

}  // namespace kestavion_app::sync
