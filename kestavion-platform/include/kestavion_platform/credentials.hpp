#pragma once
// The credential store: one secret per data folder (the account API key), kept in the user's
// protected secret storage, never in a plain file.
//
//   auto store = kestavion_platform::credentials::default_store();
//   if (auto r = store->write(dir, key); !r) log(r.error().display());
//   auto key = store->read(dir);       // expected<optional<string>>: nullopt = nothing stored
//   store->remove(dir);                // succeeds when nothing was stored
//
// The real store is the Secret Service (libsecret): one item per data folder, keyed by the
// application identifier and the data folder's absolute path, read once and then kept in memory
// (CachedCredentialStore). Tests install the in-memory store:
//   credentials::ScopedDefaultStore guard(std::make_shared<credentials::MemoryCredentialStore>());
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestavion_platform::credentials {

// The application identifier the items are filed under.
inline constexpr std::string_view kApplicationId = "de.tuvamo.kestavion";

struct CredentialError {
  std::string message;
  const std::string& display() const { return message; }
};

template <class T>
using Result = std::expected<T, CredentialError>;

// The form that identifies a data folder in the store: its absolute, lexically normal path
// without a trailing separator. A path that is not valid UTF-8 becomes "hex:" and the hex digits of
// its bytes, so that every folder keeps an entry of its own.
std::string credential_target(const std::filesystem::path& data_folder);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret stored for the folder; nullopt when there is none. An empty secret is a secret.
  virtual Result<std::optional<std::string>> read(const std::filesystem::path& data_folder) = 0;
  // Stores the secret (any bytes), replacing an earlier one.
  virtual Result<void> write(const std::filesystem::path& data_folder, std::string_view secret) = 0;
  // Removes the folder's secret; removing one that is not there succeeds.
  virtual Result<void> remove(const std::filesystem::path& data_folder) = 0;
};

// The Secret Service over D-Bus. Every call gives up after `timeout` (a keyring that waits for a
// prompt nobody answers must not block the caller for ever). When no Secret Service can be
// reached at all (no session bus, or no service owning or able to start
// "org.freedesktop.secrets"), nothing can be stored there: read finds nothing, remove succeeds and
// write fails.
class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  Result<std::optional<std::string>> read(const std::filesystem::path& data_folder) override;
  Result<void> write(const std::filesystem::path& data_folder, std::string_view secret) override;
  Result<void> remove(const std::filesystem::path& data_folder) override;

 private:
  std::chrono::milliseconds timeout_;
  std::mutex mutex_;  // libsecret calls of this store run one at a time
};

// Keeps the secrets `inner` holds in memory once read, so that a later read does not ask `inner`
// again (a Secret Service read is a D-Bus round trip of several milliseconds, and the settings are
// read at every dictation): a write replaces the kept secret, a removal drops it (its absence is
// then known). The secrets stay stored in `inner`. A read that finds nothing is not kept (a
// keyring that was not reachable yet may hold the key later), and a failed call forgets the
// folder's secret, so the next read asks `inner` again. Only this program writes its items, so
// the memory and the store agree.
class CachedCredentialStore final : public CredentialStore {
 public:
  explicit CachedCredentialStore(std::shared_ptr<CredentialStore> inner);
  ~CachedCredentialStore() override;
  Result<std::optional<std::string>> read(const std::filesystem::path& data_folder) override;
  Result<void> write(const std::filesystem::path& data_folder, std::string_view secret) override;
  Result<void> remove(const std::filesystem::path& data_folder) override;

 private:
  void forget(const std::string& target);  // under mutex_

  std::shared_ptr<CredentialStore> inner_;
  std::mutex mutex_;  // held across the inner call, so that the memory follows the store's order
  std::map<std::string, std::optional<std::string>> known_;  // nullopt: removed by this store
};

// Kept in memory only; for tests. `set_failure` makes every call fail with the given text until
// it is cleared with nullopt.
class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(const std::filesystem::path& data_folder) override;
  Result<void> write(const std::filesystem::path& data_folder, std::string_view secret) override;
  Result<void> remove(const std::filesystem::path& data_folder) override;

  void set_failure(std::optional<std::string> message);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  std::optional<std::string> failure_;
};

// The process's store: the one last installed, else a SecretServiceStore behind a
// CachedCredentialStore, created on first use.
std::shared_ptr<CredentialStore> default_store();
void set_default_store(std::shared_ptr<CredentialStore> store);

// While alive, `store` is the default store; the previous one comes back afterwards.
class ScopedDefaultStore {
 public:
  explicit ScopedDefaultStore(std::shared_ptr<CredentialStore> store);
  ~ScopedDefaultStore();
  ScopedDefaultStore(const ScopedDefaultStore&) = delete;
  ScopedDefaultStore& operator=(const ScopedDefaultStore&) = delete;

 private:
  std::shared_ptr<CredentialStore> previous_;
};

}  // namespace kestavion_platform::credentials
