#pragma once
// The plaintext of a sync vault: one compact JSON document holding a whole personal list.
//
//   {"schema_version":1,"entries":[{"id":...,"from":...,...}]}       dictionary vault
//   {"schema_version":1,"snippets":[{"id":...,"trigger":...,...}]}   snippets vault
//
// Records are written with the store files' record form (eleven keys in order), compact. Reading
// takes the keys in any order, skips unknown ones, refuses repeated ones, needs the list key and
// counts a missing `schema_version` as 1 (any u32 is accepted and not looked at); the document may
// also be an array of the version and the list. Records are returned unvalidated.
#include "kestavion_base/strict_json.hpp"
#include "kestavion_dictionary/entry.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_dictionary {

template <class R>
struct VaultPayload {
  std::uint32_t schema_version = 1;
  std::vector<R> records;
};

namespace payload {

namespace sj = kestavion_base::strict_json;

// The document text for `records` already in their JSON form.
std::string write(std::string_view list_key, const std::vector<ordered_json>& records);

// Reads the version and the list value; `read_list` turns the list value into records.
template <class R>
std::expected<VaultPayload<R>, sj::Error> read(
    std::string_view text, std::string_view list_key, std::string_view type_name,
    const std::function<std::expected<std::vector<R>, sj::Error>(const sj::Value&)>& read_list);

// The non-template part of `read`: the version and the list value of a parsed document.
std::expected<std::pair<std::uint32_t, const sj::Value*>, sj::Error> split(const sj::Value& doc, std::string_view list_key,
                                                                          std::string_view type_name);

template <class R>
std::expected<VaultPayload<R>, sj::Error> read(
    std::string_view text, std::string_view list_key, std::string_view type_name,
    const std::function<std::expected<std::vector<R>, sj::Error>(const sj::Value&)>& read_list) {
  auto doc = sj::parse(text);
  if (!doc) return std::unexpected(doc.error());
  auto parts = split(*doc, list_key, type_name);
  if (!parts) return std::unexpected(parts.error());
  auto records = read_list(*parts->second);
  if (!records) return std::unexpected(records.error());
  return VaultPayload<R>{parts->first, std::move(*records)};
}

}  // namespace payload

std::string write_dictionary_vault_payload(const std::vector<DictionaryEntry>& entries);
std::expected<VaultPayload<DictionaryEntry>, kestavion_base::strict_json::Error> read_dictionary_vault_payload(
    std::string_view text);

}  // namespace kestavion_dictionary
