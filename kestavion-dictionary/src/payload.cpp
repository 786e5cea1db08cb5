/*
 * Writes and reads the envelope around a synced record list: a schema version and a list under a
 * key chosen by the caller. split checks the envelope and returns the version with a pointer to
 * the list, leaving the records to the caller's reader. The dictionary functions at the end bind
 * this to the key "entries".
 */
#include "kestavion_dictionary/payload.hpp"

#include "kestavion_base/json.hpp"

#include <fmt/format.h>

#include <limits>

namespace kestavion_dictionary {
namespace payload {

std::string write(std::string_view list_key, const std::vector<ordered_json>& records) {
  ordered_json doc = ordered_json::object();
  doc["schema_version"] = 1;
  // Set before the loop so that an empty list still writes its key, which split requires in the
  // object form.
  doc[std::string(list_key)] = ordered_json::array();
  for (const auto& r : records) doc[std::string(list_key)].push_back(r);
  return kestavion_base::json::dump(doc);
}

// The returned list pointer refers into doc, so doc must outlive its use. The list's own type is
// not checked here.
std::expected<std::pair<std::uint32_t, const sj::Value*>, sj::Error> split(const sj::Value& doc, std::string_view list_key,
                                                                          std::string_view type_name) {
  const sj::Value* version = nullptr;
  const sj::Value* list = nullptr;
  // The array form is positional, version then list, and needs both. In the object form the
  // version may be missing and other keys are ignored.
  if (doc.is_array()) {
    if (doc.items().size() != 2) {
      return std::unexpected(sj::Error{
          fmt::format("invalid length {}, expected {} with 2 elements", doc.items().size(), type_name), doc.end()});
    }
    version = &doc.items()[0];
    list = &doc.items()[1];
  } else if (doc.is_object()) {
    for (const auto& m : doc.members()) {
      if (m.key == "schema_version") {
        if (version) return std::unexpected(sj::duplicate_field("schema_version", m.key_end));
        version = &m.value;
      } else if (m.key == list_key) {
        if (list) return std::unexpected(sj::duplicate_field(list_key, m.key_end));
        list = &m.value;
      }
    }
    if (!list) return std::unexpected(sj::missing_field(list_key, doc.end()));
  } else {
    return std::unexpected(sj::invalid_type(doc, type_name));
  }
  // Stands when an object has no version key.
  std::uint32_t schema = 1;
  if (version) {
    if (version->kind() != sj::Kind::UInt && version->kind() != sj::Kind::NegInt)
      return std::unexpected(sj::invalid_type(*version, "u32"));
    // The kind is tested first, so as_uint is called on unsigned values alone. 4294967295 passes;
    // 4294967296 and -1 are out of range for u32.
    if (version->kind() == sj::Kind::NegInt || version->as_uint() > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(sj::invalid_value(*version, "u32"));
    schema = static_cast<std::uint32_t>(version->as_uint());
  }
  return std::pair{schema, list};
}

}  // namespace payload

std::string write_dictionary_vault_payload(const std::vector<DictionaryEntry>& entries) {
  std::vector<ordered_json> records;
  records.reserve(entries.size());
  for (const auto& e : entries) records.push_back(write_dictionary_entry(e));
  return payload::write("entries", records);
}

std::expected<VaultPayload<DictionaryEntry>, kestavion_base::strict_json::Error> read_dictionary_vault_payload(
    std::string_view text) {
  return payload::read<DictionaryEntry>(text, "entries", "struct DictionaryVaultPayload", read_dictionary_entries);
}

}  // namespace kestavion_dictionary
