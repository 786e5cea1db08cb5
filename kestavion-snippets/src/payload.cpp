/*
 * Wraps snippet records in the vault document and reads them back through the shared payload code,
 * using the same record writer and reader as the local file, so both share one record form.
 */
#include "kestavion_snippets/payload.hpp"

namespace kestavion_snippets {

namespace payload = kestavion_dictionary::payload;

std::string write_snippets_vault_payload(const std::vector<TextSnippet>& snippets) {
  std::vector<ordered_json> records;
  records.reserve(snippets.size());
  for (const auto& s : snippets) records.push_back(write_text_snippet(s));
  return payload::write("snippets", records);
}

std::expected<VaultPayload<TextSnippet>, sj::Error> read_snippets_vault_payload(std::string_view text) {
  return payload::read<TextSnippet>(text, "snippets", "struct SnippetsVaultPayload", read_text_snippets);
}

}  // namespace kestavion_snippets
