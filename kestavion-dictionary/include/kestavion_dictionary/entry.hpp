#pragma once
// The dictionary record (a spoken form and the written form that replaces it), the owner scope and
// source shared with the text snippets, their JSON form and the bridge shape for the pages.
//
// JSON form: all eleven keys are written in declaration order; on reading `id`, `from`, `to`,
// `created_at` and `updated_at` are required, the rest default (case_sensitive false,
// word_boundary true, scope personal, source "manual", enabled true, hit_count 0); unknown keys are
// skipped, a known key given twice is refused, null never stands for an absent key.
#include "kestavion_base/json.hpp"
#include "kestavion_base/strict_json.hpp"
#include "kestavion_dictionary/uuid.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_dictionary {

enum class ScopeKind { Personal, Team };

// Owner of a record: the user (`Personal`, the only scope the program creates) or a team.
struct Scope {
  ScopeKind kind = ScopeKind::Personal;
  Uuid team_id{};  // meaningful for Team only

  static Scope personal() { return Scope{}; }
  static Scope team(Uuid id) { return Scope{ScopeKind::Team, id}; }
  bool is_personal() const { return kind == ScopeKind::Personal; }

  bool operator==(const Scope& other) const {
    return kind == other.kind && (kind == ScopeKind::Personal || team_id == other.team_id);
  }
};

// How a record came into being; written "manual", "bulk_import", "auto_learned".
enum class EntrySource { Manual, BulkImport, AutoLearned };

std::string_view to_string(EntrySource source);

struct DictionaryEntry {
  Uuid id{};
  std::string from;
  std::string to;
  bool case_sensitive = false;
  bool word_boundary = true;
  Scope scope{};
  EntrySource source = EntrySource::Manual;
  bool enabled = true;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::uint64_t hit_count = 0;

  bool operator==(const DictionaryEntry&) const = default;
};

// The shape the pages receive: no scope and source; hit_count before the two times.
struct DictionaryEntryDto {
  std::string id;
  std::string from;
  std::string to;
  bool case_sensitive = false;
  bool word_boundary = true;
  bool enabled = true;
  std::uint64_t hit_count = 0;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;

  bool operator==(const DictionaryEntryDto&) const = default;
};

// The eleven fields, in declaration (and writing) order.
enum class DictionaryEntryField {
  Id, From, To, CaseSensitive, WordBoundary, Scope, Source, Enabled, CreatedAt, UpdatedAt, HitCount
};

// Maps an (unescaped) object key to its field; exact, case-sensitive.
std::optional<DictionaryEntryField> dictionary_entry_field(std::string_view key);

namespace sj = kestavion_base::strict_json;

std::expected<DictionaryEntry, sj::Error> read_dictionary_entry(const sj::Value& value);
// An array of records; anything else is refused ("expected a sequence"); the first failing record
// fails the whole array.
std::expected<std::vector<DictionaryEntry>, sj::Error> read_dictionary_entries(const sj::Value& value);

std::expected<Scope, sj::Error> read_scope(const sj::Value& value);
std::expected<ScopeKind, sj::Error> read_scope_kind(const sj::Value& value);
std::expected<EntrySource, sj::Error> read_entry_source(const sj::Value& value);

using kestavion_base::json::ordered_json;

// The record as a JSON object with all eleven keys; dump it with indent 2 for the store files and
// compact for the sync payload.
ordered_json write_dictionary_entry(const DictionaryEntry& entry);
ordered_json write_scope(const Scope& scope);
ordered_json write_entry_source(EntrySource source);

DictionaryEntryDto to_entry_dto(const DictionaryEntry& entry);
ordered_json write_dictionary_entry_dto(const DictionaryEntryDto& dto);

}  // namespace kestavion_dictionary
