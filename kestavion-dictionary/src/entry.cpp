/*
 * Converts dictionary entries between their C++ form and JSON, reading strictly: a wrong type, an
 * unknown variant or a repeated scope key gives an error tied to a place in the document instead
 * of a default. The helpers in record_io take the names of the two text fields as arguments, and
 * the dictionary passes "from" and "to". Lists are read through read_dictionary_entries, which
 * hands each element to read_dictionary_entry. Writing mirrors this for stored records, while a
 * separate DTO form carries fewer fields.
 */
#include "kestavion_dictionary/entry.hpp"

#include "kestavion_dictionary/record_io.hpp"

namespace kestavion_dictionary {

namespace record_io {

std::expected<Uuid, sj::Error> read_uuid(const sj::Value& v) {
  if (!v.is_string()) return std::unexpected(sj::invalid_type(v, "a formatted UUID string"));
  auto u = Uuid::parse(v.as_string());
  // The UUID parser gives a reason but no position, so the end of the JSON value is added to
  // locate the failure.
  if (!u) return std::unexpected(sj::Error{"UUID parsing failed: " + u.error(), v.end()});
  return *u;
}

std::expected<std::string, sj::Error> read_text(const sj::Value& v) {
  if (!v.is_string()) return std::unexpected(sj::invalid_type(v, "a string"));
  return v.as_string();
}

std::expected<bool, sj::Error> read_flag(const sj::Value& v) {
  if (!v.is_bool()) return std::unexpected(sj::invalid_type(v, "a boolean"));
  return v.as_bool();
}

std::expected<std::uint64_t, sj::Error> read_u64(const sj::Value& v) {
  if (v.kind() == sj::Kind::UInt) return v.as_uint();
  // A negative integer has the right type but the wrong range: -1 is reported as an invalid value,
  // while the string "5" falls through to the invalid-type error.
  if (v.kind() == sj::Kind::NegInt) return std::unexpected(sj::invalid_value(v, "u64"));
  return std::unexpected(sj::invalid_type(v, "u64"));
}

// Returns the slot of a key, with 11 meaning unknown. dictionary_entry_field casts the slot
// straight to DictionaryEntryField, so this order must match that enum. With "from" and "to" as
// the text names, "to" gives 2 and "scope" gives 5.
std::size_t field_index(std::string_view key, std::string_view text_a, std::string_view text_b) {
  if (key == "id") return 0;
  if (key == text_a) return 1;
  if (key == text_b) return 2;
  if (key == "case_sensitive") return 3;
  if (key == "word_boundary") return 4;
  if (key == "scope") return 5;
  if (key == "source") return 6;
  if (key == "enabled") return 7;
  if (key == "created_at") return 8;
  if (key == "updated_at") return 9;
  if (key == "hit_count") return 10;
  return 11;
}

std::string dump_store_array(const ordered_json& array) {
  // An empty list skips the dump, so its text is exactly the two brackets.
  if (array.empty()) return "[]";
  return kestavion_base::json::dump(array, 2);
}

}  // namespace record_io

std::string_view to_string(EntrySource source) {
  switch (source) {
    case EntrySource::Manual: return "manual";
    case EntrySource::BulkImport: return "bulk_import";
    case EntrySource::AutoLearned: return "auto_learned";
  }
  return "manual";
}

std::optional<DictionaryEntryField> dictionary_entry_field(std::string_view key) {
  const std::size_t k = record_io::field_index(key, "from", "to");
  if (k == 11) return std::nullopt;
  return static_cast<DictionaryEntryField>(k);
}

std::expected<ScopeKind, sj::Error> read_scope_kind(const sj::Value& value) {
  if (!value.is_string()) return std::unexpected(sj::invalid_type(value, "variant identifier"));
  if (value.as_string() == "personal") return ScopeKind::Personal;
  if (value.as_string() == "team") return ScopeKind::Team;
  return std::unexpected(sj::unknown_variant(value, "`personal` or `team`"));
}

std::expected<Scope, sj::Error> read_scope(const sj::Value& value) {
  if (!value.is_object()) return std::unexpected(sj::invalid_type(value, "internally tagged enum Scope"));
  std::optional<ScopeKind> kind;
  // The key "kind" may come after "team_id", so the other members are held back until the kind is
  // known and are judged afterwards.
  std::vector<const sj::Value::ObjectMember*> held;
  for (const auto& m : value.members()) {
    if (m.key == "kind") {
      if (kind) return std::unexpected(sj::duplicate_field("kind", m.key_end));
      auto k = read_scope_kind(m.value);
      if (!k) return std::unexpected(k.error());
      kind = *k;
    } else {
      held.push_back(&m);
    }
  }
  if (!kind) return std::unexpected(sj::missing_field("kind", value.end()));
  // A personal scope ignores the held members, so even a malformed or repeated "team_id" is
  // accepted beside it.
  if (*kind == ScopeKind::Personal) return Scope::personal();
  const sj::Value::ObjectMember* team_id = nullptr;
  for (const auto* m : held) {
    // Keys other than "team_id" are skipped without an error; a second "team_id" is refused below.
    if (m->key != "team_id") continue;
    if (team_id) return std::unexpected(sj::duplicate_field("team_id", m->key_end));
    team_id = m;
  }
  if (!team_id) return std::unexpected(sj::missing_field("team_id", value.end()));
  auto id = record_io::read_uuid(team_id->value);
  if (!id) return std::unexpected(id.error());
  return Scope::team(*id);
}

std::expected<EntrySource, sj::Error> read_entry_source(const sj::Value& value) {
  if (!value.is_string()) return std::unexpected(sj::Error{"expected value", value.end()});
  const auto& s = value.as_string();
  if (s == "manual") return EntrySource::Manual;
  if (s == "bulk_import") return EntrySource::BulkImport;
  if (s == "auto_learned") return EntrySource::AutoLearned;
  return std::unexpected(sj::unknown_variant(value, "one of `manual`, `bulk_import`, `auto_learned`"));
}

std::expected<DictionaryEntry, sj::Error> read_dictionary_entry(const sj::Value& value) {
  return record_io::read_record<DictionaryEntry>(value, "struct DictionaryEntry", "from", "to",
                                                 &DictionaryEntry::from, &DictionaryEntry::to);
}

// Serves both the local file and the vault payload, so a change in what it accepts affects the two
// alike.
std::expected<std::vector<DictionaryEntry>, sj::Error> read_dictionary_entries(const sj::Value& value) {
  return record_io::read_records<DictionaryEntry>(value, [](const sj::Value& v) { return read_dictionary_entry(v); });
}

ordered_json write_scope(const Scope& scope) {
  ordered_json j = ordered_json::object();
  if (scope.is_personal()) {
    j["kind"] = "personal";
  } else {
    j["kind"] = "team";
    // The team id is written for team scopes alone, which matches read_scope: it demands the id
    // for a team and does not look at it for a personal scope.
    j["team_id"] = scope.team_id.to_string();
  }
  return j;
}

// The text comes from to_string and must stay in step with the names read_entry_source accepts, or
// saved entries could not be loaded again.
ordered_json write_entry_source(EntrySource source) { return std::string(to_string(source)); }

ordered_json write_dictionary_entry(const DictionaryEntry& entry) {
  return record_io::write_record(entry, "from", "to", entry.from, entry.to);
}

DictionaryEntryDto to_entry_dto(const DictionaryEntry& e) {
  // Filled by position, so the order must follow the members of DictionaryEntryDto. Scope and
  // source are left out.
  return DictionaryEntryDto{e.id.to_string(), e.from,       e.to,         e.case_sensitive, e.word_boundary,
                            e.enabled,        e.hit_count, e.created_at, e.updated_at};
}

ordered_json write_dictionary_entry_dto(const DictionaryEntryDto& d) {
  return record_io::write_dto(d, "from", "to", d.from, d.to);
}

}  // namespace kestavion_dictionary
