/*
 * Binds the shared record reader and writer to the snippet's key names and members, so the JSON
 * rules themselves live in record_io.
 */
#include "kestavion_snippets/snippet.hpp"

#include "kestavion_dictionary/record_io.hpp"

namespace kestavion_snippets {

namespace record_io = kestavion_dictionary::record_io;

std::optional<TextSnippetField> text_snippet_field(std::string_view key) {
  const std::size_t k = record_io::field_index(key, "trigger", "replacement");
  // 11 is one past HitCount, the last enumerator (10), and stands for a key that names no field.
  if (k == 11) return std::nullopt;
  // The cast needs the enumerators in the same order as field_index() numbers the keys.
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
  // Filled by position: the last three are all std::uint64_t, so swapping them would still
  // compile. Scope and source are not passed on.
  return TextSnippetDto{s.id.to_string(), s.trigger,     s.replacement, s.case_sensitive, s.word_boundary,
                        s.enabled,        s.hit_count, s.created_at,  s.updated_at};
}

ordered_json write_text_snippet_dto(const TextSnippetDto& d) {
  return record_io::write_dto(d, "trigger", "replacement", d.trigger, d.replacement);
}

}  // namespace kestavion_snippets
