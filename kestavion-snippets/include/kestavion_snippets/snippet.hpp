#pragma once
// The text snippet record (a spoken trigger and the text inserted for it), its JSON form and the
// bridge shape for the pages. Same fields, defaults, order and reading rules as the dictionary
// entry, with `trigger` and `replacement` in place of `from` and `to`.
#include "kestavion_dictionary/entry.hpp"

namespace kestavion_snippets {

using kestavion_dictionary::EntrySource;
using kestavion_dictionary::Scope;
using kestavion_dictionary::ScopeKind;
using kestavion_dictionary::Uuid;
using kestavion_dictionary::ordered_json;
namespace sj = kestavion_base::strict_json;

struct TextSnippet {
  Uuid id{};
  std::string trigger;
  std::string replacement;
  bool case_sensitive = false;
  bool word_boundary = true;
  Scope scope{};
  EntrySource source = EntrySource::Manual;
  bool enabled = true;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::uint64_t hit_count = 0;

  bool operator==(const TextSnippet&) const = default;
};

struct TextSnippetDto {
  std::string id;
  std::string trigger;
  std::string replacement;
  bool case_sensitive = false;
  bool word_boundary = true;
  bool enabled = true;
  std::uint64_t hit_count = 0;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;

  bool operator==(const TextSnippetDto&) const = default;
};

enum class TextSnippetField {
  Id, Trigger, Replacement, CaseSensitive, WordBoundary, Scope, Source, Enabled, CreatedAt, UpdatedAt, HitCount
};

std::optional<TextSnippetField> text_snippet_field(std::string_view key);

std::expected<TextSnippet, sj::Error> read_text_snippet(const sj::Value& value);
std::expected<std::vector<TextSnippet>, sj::Error> read_text_snippets(const sj::Value& value);

ordered_json write_text_snippet(const TextSnippet& snippet);

TextSnippetDto to_entry_dto(const TextSnippet& snippet);
ordered_json write_text_snippet_dto(const TextSnippetDto& dto);

}  // namespace kestavion_snippets
