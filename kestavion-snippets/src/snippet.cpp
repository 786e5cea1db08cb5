#include "kestavion_snippets/snippet.hpp"

#include "kestavion_dictionary/record_io.hpp"

namespace kestavion_snippets {

namespace record_io = kestavion_dictionary::record_io;

std::optional<TextSnippetField> text_snippet_field(std::string_view key) {
  const std::size_t k = record_io::field_index(key, "trigger", "replacement");
  if (k == 11) return std::nullopt;
  return static_cast<TextSnippetField>(k);
}

std::expected<TextSnippet, sj::Error> read_text_snippet(const sj::Value& value) {
  return record_io::read_record<TextSnippet>(value, "struct TextSnippet", "trigger", "replacement",
                                             &TextSnippet::trigger, &TextSnippet::replacement);
}

std::expected<std::vector<TextSnippet>, sj::Error> read_text_snippets(const sj::Value& value) {
  return record_io::read_records<TextSnippet>(value, [](const sj::Value& v) { return read_text_snippet(v); });
}

ordered_json write_text_snippet(const TextSnippet& s) {
  return record_io::write_record(s, "trigger", "replacement", s.trigger, s.replacement);
}

TextSnippetDto to_entry_dto(const TextSnippet& s) {
  return TextSnippetDto{s.id.to_string(), s.trigger,     s.replacement, s.case_sensitive, s.word_boundary,
                        s.enabled,        s.hit_count, s.created_at,  s.updated_at};
}

ordered_json write_text_snippet_dto(const TextSnippetDto& d) {
  ordered_json j = ordered_json::object();
  j["id"] = d.id;
  j["trigger"] = d.trigger;
  j["replacement"] = d.replacement;
  j["case_sensitive"] = d.case_sensitive;
  j["word_boundary"] = d.word_boundary;
  j["enabled"] = d.enabled;
  j["hit_count"] = d.hit_count;
  j["created_at"] = d.created_at;
  j["updated_at"] = d.updated_at;
  return j;
}

}  // namespace kestavion_snippets
