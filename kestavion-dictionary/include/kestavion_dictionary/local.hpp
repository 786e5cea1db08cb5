#pragma once
// The local dictionary store: `dictionary.json` in the data folder, kept in memory in file order
// and rewritten whole (atomically) after every change.
//
// The store has no lock of its own: the shared instance sits behind a reader-writer lock held by
// its callers (list and pipeline_entries under the read side, everything else under the write
// side). Saves of one path from several instances are serialised by the per-path file lock.
//
//   auto store = LocalJsonDictionary::open(*dictionary_path());
//   auto working = store->pipeline_entries();
//   auto outcome = apply_dictionary(text, working);
//   for (const auto& id : outcome->hits) store->record_hit(id);
#include "kestavion_dictionary/entry.hpp"
#include "kestavion_dictionary/replace.hpp"
#include "kestavion_dictionary/store_file.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestavion_dictionary {

// The error of every store operation and of the dictionary pass.
struct DictionaryStoreError {
  enum class Kind { Io, Json, NotFound, Regex };

  Kind kind = Kind::Io;
  std::string detail;  // Io: the I/O error's text; Json: the reader's message; Regex: the engine's
  Uuid id{};           // NotFound

  static DictionaryStoreError io(std::string text) { return {Kind::Io, std::move(text), {}}; }
  static DictionaryStoreError json(std::string text) { return {Kind::Json, std::move(text), {}}; }
  static DictionaryStoreError not_found(Uuid id) { return {Kind::NotFound, {}, id}; }
  static DictionaryStoreError regex(std::string text) { return {Kind::Regex, std::move(text), {}}; }

  // "io: {}", "json parse: {}", "entry not found: {}", "regex compile: {}"
  std::string display() const;
  // The variant name with its payload in parentheses, e.g. `NotFound(5f0c...)`.
  std::string debug() const;
};

// The fields `update` may change; an absent field keeps the entry's value.
struct DictionaryEntryPatch {
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<bool> case_sensitive;
  std::optional<bool> word_boundary;
  std::optional<bool> enabled;
};

class LocalJsonDictionary {
 public:
  // Reads the file (absent or blank: empty list) and logs INFO "dictionary loaded" with `path`
  // and `entry_count`. A file that exists but fails to load gives the error; it is set aside
  // (WARN) only when `broken` says so (the managed instance at start-up).
  static std::expected<LocalJsonDictionary, DictionaryStoreError> open(
      std::filesystem::path path, store_file::BrokenFile broken = store_file::BrokenFile::Leave);
  // An instance with an empty list that has not touched the file (start-up's fallback).
  static LocalJsonDictionary empty(std::filesystem::path path);

  // Re-reads the file; on failure the list and the file stay as they were.
  std::expected<void, DictionaryStoreError> reload();
  // Writes the whole list atomically.
  std::expected<void, DictionaryStoreError> save();

  // Copies of the entries of this scope (disabled ones included), in list order.
  std::vector<DictionaryEntry> list(const Scope& scope) const;
  // Appends without any check, then saves.
  std::expected<void, DictionaryStoreError> add(DictionaryEntry entry);
  // Patches the first entry with the id, stamps updated_at (also for an empty patch), saves.
  std::expected<void, DictionaryStoreError> update(const Uuid& id, const DictionaryEntryPatch& patch);
  // Removes every entry with the id, then saves; NotFound (and no write) when none had it.
  std::expected<void, DictionaryStoreError> remove(const Uuid& id);
  // Counts one hit for the first entry with the id (saturating) and saves; a failed save is
  // logged WARN "dictionary save after record_hit failed". Unknown ids change nothing.
  void record_hit(const Uuid& id);
  // The hits of one dictation: counts each id in order as record_hit does, then saves once when any
  // entry was counted (same WARN on failure), so the file ends as after record_hit for each id.
  void record_hits(std::span<const Uuid> ids);
  // Personal, enabled entries, stably sorted by hit_count descending.
  std::vector<DictionaryEntry> pipeline_entries() const;
  // Takes server entries with a strictly newer updated_at, adds server-only ones, keeps local-only
  // and non-personal ones; duplicate local ids collapse into the last. Then replace_entries.
  std::expected<void, DictionaryStoreError> merge_remote(const std::vector<DictionaryEntry>& remote);
  // Replaces the whole list, then saves.
  std::expected<void, DictionaryStoreError> replace_entries(std::vector<DictionaryEntry> entries);
  // Re-reads the file, merges the server entries (as merge_remote) and saves, holding the path's
  // lock throughout so that no other save of the file lands in between. A failed read leaves the
  // list as it was; a failed save leaves the file as it was.
  std::expected<void, DictionaryStoreError> reload_and_merge_remote(const std::vector<DictionaryEntry>& remote);

  const std::filesystem::path& path() const { return path_; }
  const std::vector<DictionaryEntry>& entries() const { return entries_; }

 private:
  LocalJsonDictionary(std::filesystem::path path, std::vector<DictionaryEntry> entries)
      : path_(std::move(path)), entries_(std::move(entries)) {}

  std::filesystem::path path_;
  std::vector<DictionaryEntry> entries_;
};

// `dictionary.json` in the data folder, or none without a data folder. Creates nothing.
std::optional<std::filesystem::path> dictionary_path();

// Milliseconds since 1970-01-01 UTC; 0 for a clock set before 1970.
std::uint64_t now_ms();

// The file text of a list: "[]" when empty, else the pretty form with two-space indentation and
// no final line break.
std::string dictionary_file_text(const std::vector<DictionaryEntry>& entries);

// The dictionary pass: enabled entries in the given order, all patterns built before any
// replacement, each matching entry replaces every match and is reported once.
std::expected<ApplyOutcome, DictionaryStoreError> apply_dictionary(std::string_view text,
                                                                   std::span<const DictionaryEntry> entries);

}  // namespace kestavion_dictionary
