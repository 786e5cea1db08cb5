#pragma once
// The snippets vault document: {"schema_version":1,"snippets":[...]} (rules in the dictionary's
// payload.hpp).
#include "kestavion_dictionary/payload.hpp"
#include "kestavion_snippets/snippet.hpp"

namespace kestavion_snippets {

using kestavion_dictionary::VaultPayload;

std::string write_snippets_vault_payload(const std::vector<TextSnippet>& snippets);
std::expected<VaultPayload<TextSnippet>, sj::Error> read_snippets_vault_payload(std::string_view text);

}  // namespace kestavion_snippets
