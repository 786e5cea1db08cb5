#pragma once
// The snippets side's sync client: the same requests as the dictionary's, with its own error
// enumeration ("not found (404)") and the creation of the snippets vault in place of the account
// initialisation.
#include "kestavion_dictionary/sync_client.hpp"

namespace kestavion_snippets::sync_client {

using kestavion_dictionary::sync_client::ClientConfig;
using kestavion_dictionary::sync_client::CreateVaultRequest;
using kestavion_dictionary::sync_client::CreatedVault;
using kestavion_dictionary::sync_client::KeysBundle;
using kestavion_dictionary::sync_client::SnippetsSyncClientError;
using kestavion_dictionary::sync_client::VaultData;
using kestavion_dictionary::sync_client::VaultMeta;
using kestavion_dictionary::sync_client::VaultsResponse;

using SyncClient = kestavion_dictionary::sync_client::BasicSyncClient<kestavion_dictionary::sync_client::Side::Snippets>;

}  // namespace kestavion_snippets::sync_client
