#pragma once
// The JSON reader and writer shared by the dictionary entry and the text snippet, which differ only
// in the names of their two texts and of the record type.
//
//   struct Names { static constexpr std::string_view type = "struct TextSnippet", a = "trigger", b = "replacement"; };
//   read_record<TextSnippet, Names>(value, &TextSnippet::trigger, &TextSnippet::replacement)
#include "kestavion_base/strict_json.hpp"
#include "kestavion_dictionary/entry.hpp"

#include <array>
#include <string_view>

namespace kestavion_dictionary::record_io {

namespace sj = kestavion_base::strict_json;

std::expected<Uuid, sj::Error> read_uuid(const sj::Value& v);
std::expected<std::string, sj::Error> read_text(const sj::Value& v);
std::expected<bool, sj::Error> read_flag(const sj::Value& v);
std::expected<std::uint64_t, sj::Error> read_u64(const sj::Value& v);

// Field index in declaration order: 0 id, 1 first text, 2 second text, 3 case_sensitive,
// 4 word_boundary, 5 scope, 6 source, 7 enabled, 8 created_at, 9 updated_at, 10 hit_count;
// 11 for a key that names no field.
std::size_t field_index(std::string_view key, std::string_view text_a, std::string_view text_b);

template <class R>
std::expected<R, sj::Error> read_record(const sj::Value& v, std::string_view type_name, std::string_view text_a,
                                        std::string_view text_b, std::string R::*member_a,
                                        std::string R::*member_b) {
  if (!v.is_object()) return std::unexpected(sj::invalid_type(v, type_name));
  R r{};
  std::array<bool, 11> seen{};
  for (const auto& m : v.members()) {
    const std::size_t k = field_index(m.key, text_a, text_b);
    if (k == 11) continue;
    if (seen[k]) {
      const std::array<std::string_view, 11> names = {"id", text_a, text_b, "case_sensitive", "word_boundary",
                                                      "scope", "source", "enabled", "created_at", "updated_at",
                                                      "hit_count"};
      return std::unexpected(sj::duplicate_field(names[k], m.key_end));
    }
    seen[k] = true;
    const sj::Value& value = m.value;
    switch (k) {
      case 0: {
        auto u = read_uuid(value);
        if (!u) return std::unexpected(u.error());
        r.id = *u;
        break;
      }
      case 1:
      case 2: {
        auto s = read_text(value);
        if (!s) return std::unexpected(s.error());
        (k == 1 ? r.*member_a : r.*member_b) = std::move(*s);
        break;
      }
      case 3:
      case 4:
      case 7: {
        auto b = read_flag(value);
        if (!b) return std::unexpected(b.error());
        (k == 3 ? r.case_sensitive : (k == 4 ? r.word_boundary : r.enabled)) = *b;
        break;
      }
      case 5: {
        auto s = read_scope(value);
        if (!s) return std::unexpected(s.error());
        r.scope = *s;
        break;
      }
      case 6: {
        auto s = read_entry_source(value);
        if (!s) return std::unexpected(s.error());
        r.source = *s;
        break;
      }
      default: {
        auto n = read_u64(value);
        if (!n) return std::unexpected(n.error());
        (k == 8 ? r.created_at : (k == 9 ? r.updated_at : r.hit_count)) = *n;
        break;
      }
    }
  }
  const std::array<std::pair<std::size_t, std::string_view>, 5> required = {
      std::pair<std::size_t, std::string_view>{0, "id"}, {1, text_a}, {2, text_b}, {8, "created_at"}, {9, "updated_at"}};
  for (const auto& [k, name] : required) {
    if (!seen[k]) return std::unexpected(sj::missing_field(name, v.end()));
  }
  return r;
}

template <class R, class ReadOne>
std::expected<std::vector<R>, sj::Error> read_records(const sj::Value& v, ReadOne&& read_one) {
  if (!v.is_array()) return std::unexpected(sj::invalid_type(v, "a sequence"));
  std::vector<R> out;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    auto r = read_one(item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

template <class R>
ordered_json write_record(const R& r, std::string_view text_a, std::string_view text_b, const std::string& a,
                          const std::string& b) {
  ordered_json j = ordered_json::object();
  j["id"] = r.id.to_string();
  j[std::string(text_a)] = a;
  j[std::string(text_b)] = b;
  j["case_sensitive"] = r.case_sensitive;
  j["word_boundary"] = r.word_boundary;
  j["scope"] = write_scope(r.scope);
  j["source"] = write_entry_source(r.source);
  j["enabled"] = r.enabled;
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
  j["hit_count"] = r.hit_count;
  return j;
}

// The shape the pages receive of either record type: no scope and source; hit_count before the
// two times.
template <class D>
ordered_json write_dto(const D& d, std::string_view text_a, std::string_view text_b, const std::string& a,
                       const std::string& b) {
  ordered_json j = ordered_json::object();
  j["id"] = d.id;
  j[std::string(text_a)] = a;
  j[std::string(text_b)] = b;
  j["case_sensitive"] = d.case_sensitive;
  j["word_boundary"] = d.word_boundary;
  j["enabled"] = d.enabled;
  j["hit_count"] = d.hit_count;
  j["created_at"] = d.created_at;
  j["updated_at"] = d.updated_at;
  return j;
}

// The pretty store-file form of a whole list: "[]" when empty, otherwise two-space indentation
// and no line break after the closing bracket.
std::string dump_store_array(const ordered_json& array);

}  // namespace kestavion_dictionary::record_io
