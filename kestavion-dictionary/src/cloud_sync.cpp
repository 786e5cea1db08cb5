/*
 * Adapts the dictionary store to the CloudSyncedStore template and instantiates it.
 * DictionaryTraits opens the local file, turns records into vault payload text and back, and words
 * the log lines for login, pull, conflict, push and setup. It keeps no state, so the versions and
 * counts it logs come in as arguments.
 */
#include "kestavion_dictionary/cloud_sync_impl.hpp"
#include "kestavion_dictionary/payload.hpp"

namespace kestavion_dictionary::cloud_sync {

namespace klog = kestavion_base::log;

std::string_view state_name(SyncState state) {
  switch (state) {
    case SyncState::Idle: return "idle";
    case SyncState::Syncing: return "syncing";
    case SyncState::Conflict: return "conflict";
    case SyncState::Error: return "error";
    case SyncState::Offline: return "offline";
    case SyncState::Disabled: return "disabled";
  }
  // A value that matches no case, such as an out-of-range cast, reads as disabled.
  return "disabled";
}

// log_setup writes these capitalised names to the log. They are kept apart from the lower-case
// ones in state_name, so a new state needs a case in both switches.
std::string_view state_log_name(SyncState state) {
  switch (state) {
    case SyncState::Idle: return "Idle";
    case SyncState::Syncing: return "Syncing";
    case SyncState::Conflict: return "Conflict";
    case SyncState::Error: return "Error";
    case SyncState::Offline: return "Offline";
    case SyncState::Disabled: return "Disabled";
  }
  return "Disabled";
}

// Clears the count and the message together with the state, so an idle record does not still carry
// an old error.
void reset_sync_status(SyncStatusRecord& status) {
  status.state = SyncState::Idle;
  status.error_count = 0;
  status.last_error.reset();
}

std::expected<LocalJsonDictionary, DictionaryStoreError> DictionaryTraits::open_local(std::filesystem::path path) {
  return LocalJsonDictionary::open(std::move(path));
}

std::string DictionaryTraits::write_payload(const std::vector<Record>& records) {
  return write_dictionary_vault_payload(records);
}

std::expected<std::vector<DictionaryEntry>, kestavion_base::strict_json::Error> DictionaryTraits::read_payload(
    std::string_view text) {
  auto doc = read_dictionary_vault_payload(text);
  if (!doc) return std::unexpected(doc.error());
  // Passes on the records alone; whatever else the parsed payload holds is dropped here.
  return std::move(doc->records);
}

void DictionaryTraits::log_login(std::size_t count) {
  klog::info(log_target, fmt::format("sync login complete, {} entries", count));
}

void DictionaryTraits::log_pull(std::uint64_t version, std::size_t count) {
  klog::info(log_target, fmt::format("auto-pull: merged server v{} into local ({} entries)", version, count));
}

void DictionaryTraits::log_conflict(std::uint64_t version) {
  klog::warn(log_target, fmt::format("sync push conflict, server v{}, merging", version));
}

void DictionaryTraits::log_push(std::uint64_t version) {
  klog::info(log_target, fmt::format("sync push success, version {}", version));
}

void DictionaryTraits::log_setup(SyncState state) {
  klog::info(log_target, "sync setup complete", {{"state", state_log_name(state)}});
}

// Compiles the template's members for DictionaryTraits in this translation unit, so a hook whose
// signature no longer fits shows up as an error here.
template class CloudSyncedStore<DictionaryTraits>;

}  // namespace kestavion_dictionary::cloud_sync
