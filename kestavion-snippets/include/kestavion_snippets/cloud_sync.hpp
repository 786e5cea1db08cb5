#pragma once
// The cloud side of the snippets store: the dictionary's CloudSyncedStore with the snippets
// traits ("text_snippets.json", vault type "text_snippets", list key "snippets"). Beyond the
// dictionary twin it has the local disconnect, the key probe and the account status; its session
// holds no private key after the snippets set-up.
#include "kestavion_dictionary/cloud_sync.hpp"
#include "kestavion_snippets/local.hpp"
#include "kestavion_snippets/sync_client.hpp"

namespace kestavion_snippets::cloud_sync {

using kestavion_dictionary::cloud_sync::PushResult;
using kestavion_dictionary::cloud_sync::reset_sync_status;
using kestavion_dictionary::cloud_sync::SecretKey;
using kestavion_dictionary::cloud_sync::Side;
using kestavion_dictionary::cloud_sync::state_name;
using kestavion_dictionary::cloud_sync::SyncState;
using kestavion_dictionary::cloud_sync::SyncStatusRecord;

using SnippetsSyncError =
    kestavion_dictionary::cloud_sync::BasicSyncError<sync_client::SnippetsSyncClientError, SnippetStoreError, Side::Snippets>;

struct SnippetsTraits {
  static constexpr Side side = Side::Snippets;
  using Record = TextSnippet;
  using LocalStore = LocalJsonSnippets;
  using LocalError = SnippetStoreError;

  static constexpr std::string_view vault_type = "text_snippets";
  static constexpr std::string_view log_target = "kestavion_snippets::cloud_sync";
  static constexpr std::string_view load_prefix = "text_snippets load: ";
  static constexpr std::string_view client_prefix = "snippets sync client: ";

  static std::expected<LocalStore, LocalError> open_local(std::filesystem::path path);
  static std::string write_payload(const std::vector<Record>& records);
  static std::expected<std::vector<Record>, sj::Error> read_payload(std::string_view text);

  static void log_login(std::size_t count);
  static void log_pull(std::uint64_t version, std::size_t count);
  static void log_conflict(std::uint64_t version);
  static void log_push(std::uint64_t version);
  static void log_setup(SyncState state);
};

using CloudSyncedSnippets = kestavion_dictionary::cloud_sync::CloudSyncedStore<SnippetsTraits>;

}  // namespace kestavion_snippets::cloud_sync

extern template class kestavion_dictionary::cloud_sync::CloudSyncedStore<kestavion_snippets::cloud_sync::SnippetsTraits>;
