/*
 * Fits the snippets side into the shared cloud store template: the traits open the local file,
 * turn records into vault text and back, and word the log lines. CloudSyncedStore is then
 * instantiated with them at the end, which needs the implementation header included here.
 */
#include "kestavion_snippets/cloud_sync.hpp"

#include "kestavion_dictionary/cloud_sync_impl.hpp"
#include "kestavion_snippets/payload.hpp"

namespace kestavion_snippets::cloud_sync {

namespace klog = kestavion_base::log;

std::expected<LocalJsonSnippets, SnippetStoreError> SnippetsTraits::open_local(std::filesystem::path path) {
  return LocalJsonSnippets::open(std::move(path));
}

std::string SnippetsTraits::write_payload(const std::vector<Record>& records) {
  return write_snippets_vault_payload(records);
}

// Hands on just the records of the parsed document and drops the rest; a read error passes through
// unchanged.
std::expected<std::vector<TextSnippet>, sj::Error> SnippetsTraits::read_payload(std::string_view text) {
  auto doc = read_snippets_vault_payload(text);
  if (!doc) return std::unexpected(doc.error());
  return std::move(doc->records);
}

void SnippetsTraits::log_login(std::size_t count) {
  klog::info(log_target, "snippets sync login complete", {{"count", count}});
}

void SnippetsTraits::log_pull(std::uint64_t version, std::size_t count) {
  klog::info(log_target, fmt::format("snippets auto-pull: merged server v{} ({} snippets)", version, count));
}

void SnippetsTraits::log_conflict(std::uint64_t version) {
  klog::warn(log_target, fmt::format("snippets push conflict, server v{}", version));
}

void SnippetsTraits::log_push(std::uint64_t version) {
  klog::info(log_target, fmt::format("snippets sync push success, version {}", version));
}

void SnippetsTraits::log_setup(SyncState state) {
  klog::info(log_target, "snippets sync setup complete",
             {{"state", kestavion_dictionary::cloud_sync::state_log_name(state)}});
}

}  // namespace kestavion_snippets::cloud_sync

// Sits outside the snippets namespace because an explicit instantiation must appear in a namespace
// that encloses the template.
template class kestavion_dictionary::cloud_sync::CloudSyncedStore<kestavion_snippets::cloud_sync::SnippetsTraits>;
