#pragma once
// The local snippets store: `text_snippets.json` in the data folder, with the same file protocol
// as the dictionary store, plus the snippet validation (trigger 4 to 32 characters, replacement at
// most 4000, no second snippet with the same trigger after lower-casing) and the working list
// ordered longest trigger first.
//
// No lock of its own: the shared instance sits behind a reader-writer lock held by its callers.
#include "kestavion_dictionary/local.hpp"
#include "kestavion_dictionary/replace.hpp"
#include "kestavion_snippets/snippet.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestavion_snippets {

using kestavion_dictionary::ApplyOutcome;
using kestavion_dictionary::now_ms;

inline constexpr std::uint32_t kTriggerMinChars = 4;
inline constexpr std::uint32_t kTriggerMaxChars = 32;
inline constexpr std::uint32_t kReplacementMaxChars = 4000;

// Why a snippet is refused. The limit (not the offending length) is carried in `limit`.
struct SnippetValidationError {
  enum class Kind { TriggerTooShort, TriggerTooLong, ReplacementTooLong, DuplicateTrigger };

  Kind kind = Kind::TriggerTooShort;
  std::uint32_t limit = 0;  // min 4, max 32, max 4000; 0 for DuplicateTrigger

  static SnippetValidationError trigger_too_short() { return {Kind::TriggerTooShort, kTriggerMinChars}; }
  static SnippetValidationError trigger_too_long() { return {Kind::TriggerTooLong, kTriggerMaxChars}; }
  static SnippetValidationError replacement_too_long() { return {Kind::ReplacementTooLong, kReplacementMaxChars}; }
  static SnippetValidationError duplicate_trigger() { return {Kind::DuplicateTrigger, 0}; }

  // "Trigger ist zu kurz (mindestens 4 Zeichen)", "Trigger ist zu lang (maximal 32 Zeichen)",
  // "Ersetzungs-Text ist zu lang (maximal 4000 Zeichen)", "Ein Eintrag mit diesem Trigger existiert bereits"
  std::string display() const;
  // "TriggerTooShort { min: 4 }", "TriggerTooLong { max: 32 }", "ReplacementTooLong { max: 4000 }",
  // "DuplicateTrigger"
  std::string fmt_debug() const;

  bool operator==(const SnippetValidationError&) const = default;
};

struct SnippetStoreError {
  enum class Kind { Io, Json, NotFound, Regex, Invalid };

  Kind kind = Kind::Io;
  std::string detail;  // Io, Json, Regex
  Uuid id{};           // NotFound
  SnippetValidationError invalid{};  // Invalid

  static SnippetStoreError io(std::string text) { return {Kind::Io, std::move(text), {}, {}}; }
  static SnippetStoreError json(std::string text) { return {Kind::Json, std::move(text), {}, {}}; }
  static SnippetStoreError not_found(Uuid id) { return {Kind::NotFound, {}, id, {}}; }
  static SnippetStoreError regex(std::string text) { return {Kind::Regex, std::move(text), {}, {}}; }
  static SnippetStoreError invalid_snippet(SnippetValidationError e) { return {Kind::Invalid, {}, {}, e}; }

  // "io: {}", "json parse: {}", "entry not found: {}", "regex compile: {}", "invalid snippet: {}"
  std::string display() const;
  // The variant's name and its payload in parentheses; Invalid carries the validation error's
  // debug form: "Invalid(TriggerTooShort { min: 4 })".
  std::string debug() const;
};

struct TextSnippetPatch {
  std::optional<std::string> trigger;
  std::optional<std::string> replacement;
  std::optional<bool> case_sensitive;
  std::optional<bool> word_boundary;
  std::optional<bool> enabled;
};

// True when a snippet of the list (any scope, enabled or not, except those with `skip_id`) has the
// same trigger after full Unicode lower-casing (not case folding: "Straße" and "STRASSE" differ).
bool is_duplicate_trigger(std::span<const TextSnippet> snippets, std::string_view trigger,
                          const std::optional<Uuid>& skip_id = std::nullopt);

// Checks 1 to 3 of the validation: trigger length, then replacement length.
std::optional<SnippetValidationError> validate_lengths(std::string_view trigger, std::string_view replacement);

// Full Unicode lower-case mapping (final sigma included), as used for the duplicate test.
std::string unicode_lowercase(std::string_view text);

class LocalJsonSnippets {
 public:
  // Reads the file and logs INFO "text_snippets loaded" with `path` and `snippet_count`. A file
  // that exists but fails to load gives the error; it is set aside (WARN) only when `broken` says
  // so (the managed instance at start-up).
  static std::expected<LocalJsonSnippets, SnippetStoreError> open(
      std::filesystem::path path,
      kestavion_dictionary::store_file::BrokenFile broken = kestavion_dictionary::store_file::BrokenFile::Leave);
  static LocalJsonSnippets empty(std::filesystem::path path);

  // Re-reads the file; on failure the list and the file stay as they were.
  std::expected<void, SnippetStoreError> reload();
  std::expected<void, SnippetStoreError> save();

  std::vector<TextSnippet> list(const Scope& scope) const;
  // Personal, enabled snippets, stably sorted by trigger length (characters) then hit_count, both
  // descending.
  std::vector<TextSnippet> pipeline_snippets() const;
  // Validates (lengths, then duplicate trigger), appends, saves.
  std::expected<void, SnippetStoreError> add(TextSnippet snippet);
  // Duplicate test first (passing over the id), then the lookup, then the lengths of the patched
  // values; stamps updated_at and saves.
  std::expected<void, SnippetStoreError> update(const Uuid& id, const TextSnippetPatch& patch);
  std::expected<void, SnippetStoreError> remove(const Uuid& id);
  // Logs WARN "text_snippets save after record_hit failed" when the save fails.
  void record_hit(const Uuid& id);
  // The hits of one dictation: counted in order as record_hit does, saved once when any counted.
  void record_hits(std::span<const Uuid> ids);
  std::expected<void, SnippetStoreError> replace_entries(std::vector<TextSnippet> snippets);
  std::expected<void, SnippetStoreError> merge_remote(const std::vector<TextSnippet>& remote);
  // Re-reads the file, merges and saves under one hold of the path's lock (see the dictionary
  // store's twin).
  std::expected<void, SnippetStoreError> reload_and_merge_remote(const std::vector<TextSnippet>& remote);

  const std::filesystem::path& path() const { return path_; }
  const std::vector<TextSnippet>& snippets() const { return snippets_; }

 private:
  LocalJsonSnippets(std::filesystem::path path, std::vector<TextSnippet> snippets)
      : path_(std::move(path)), snippets_(std::move(snippets)) {}

  std::filesystem::path path_;
  std::vector<TextSnippet> snippets_;
};

// `text_snippets.json` in the data folder, or none. Creates nothing.
std::optional<std::filesystem::path> text_snippets_path();

std::string text_snippets_file_text(const std::vector<TextSnippet>& snippets);

// The snippet pass: enabled snippets, stably re-sorted longest trigger first, each pattern built
// just before it is applied; a pattern that cannot be built fails the whole pass.
std::expected<ApplyOutcome, SnippetStoreError> apply_snippets(std::string_view text,
                                                              std::span<const TextSnippet> snippets);

}  // namespace kestavion_snippets
