/*
 * Turns a data folder into a stable text key and keeps secrets under that key, in a cache in front
 * of another store or purely in memory. Callers get the process-wide store from a slot that is
 * filled on first use and can be swapped, permanently or for a scope. A cached read goes to the
 * inner store only when the key is unknown, while writes and removals go through first and then
 * update the cache. One mutex per store guards its map, and a separate one guards the slot.
 */
#include "kestavion_platform/credentials.hpp"

#include "kestavion_base/utf.hpp"

#include <utility>

namespace kestavion_platform::credentials {

std::string credential_target(const std::filesystem::path& data_folder) {
  // An empty folder name means the current folder (data paths are then relative to it).
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(data_folder.empty() ? "." : data_folder, ec);
  if (ec) p = data_folder;
  p = p.lexically_normal();
  // "/srv/data/" normalises with its trailing slash and so has no file name; its parent path
  // "/srv/data" gives both spellings the same key. The root folder keeps its slash.
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  const std::string& bytes = p.native();
  if (kestavion_base::utf::is_valid_utf8(bytes)) return bytes;
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes that are not valid UTF-8 are spelled out, so the key is always text: the two bytes 2f ff
  // become "hex:2fff".
  std::string out = "hex:";
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

namespace {

// Overwrites a secret before its memory is given back.
void wipe(std::string& secret) {
  // The volatile access keeps the compiler from dropping these writes as dead. They must come
  // before clear(), which sets the size to 0.
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

}  // namespace

CachedCredentialStore::CachedCredentialStore(std::shared_ptr<CredentialStore> inner) : inner_(std::move(inner)) {}

CachedCredentialStore::~CachedCredentialStore() {
  for (auto& [target, secret] : known_) {
    if (secret) wipe(*secret);
  }
}

// The caller holds mutex_.
void CachedCredentialStore::forget(const std::string& target) {
  if (auto it = known_.find(target); it != known_.end()) {
    if (it->second) wipe(*it->second);
    known_.erase(it);
  }
}

Result<std::optional<std::string>> CachedCredentialStore::read(const std::filesystem::path& data_folder) {
  const std::string target = credential_target(data_folder);
  std::lock_guard lock(mutex_);
  if (auto it = known_.find(target); it != known_.end()) return it->second;
  auto stored = inner_->read(data_folder);
  // Only a found secret is remembered. After an error or an empty answer the next read asks the
  // inner store again.
  if (stored && stored->has_value()) known_[target] = **stored;
  return stored;
}

Result<void> CachedCredentialStore::write(const std::filesystem::path& data_folder, std::string_view secret) {
  const std::string target = credential_target(data_folder);
  std::lock_guard lock(mutex_);
  // Dropped before the inner call, so that a failed write leaves no old secret in the cache and
  // the next read asks the inner store.
  forget(target);
  auto written = inner_->write(data_folder, secret);
  if (written) known_[target] = std::string(secret);
  return written;
}

Result<void> CachedCredentialStore::remove(const std::filesystem::path& data_folder) {
  const std::string target = credential_target(data_folder);
  std::lock_guard lock(mutex_);
  forget(target);
  auto removed = inner_->remove(data_folder);
  // An empty entry means "known to be removed", so reads answer without the inner store; a missing
  // entry means "not known".
  if (removed) known_[target] = std::nullopt;
  return removed;
}

Result<std::optional<std::string>> MemoryCredentialStore::read(const std::filesystem::path& data_folder) {
  std::lock_guard lock(mutex_);
  // The failure is not used up: each read, write and remove reports it until set_failure() gets an
  // empty value.
  if (failure_) return std::unexpected(CredentialError{*failure_});
  if (auto it = entries_.find(credential_target(data_folder)); it != entries_.end()) return it->second;
  return std::optional<std::string>();
}

Result<void> MemoryCredentialStore::write(const std::filesystem::path& data_folder, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(CredentialError{*failure_});
  entries_[credential_target(data_folder)] = std::string(secret);
  return {};
}

Result<void> MemoryCredentialStore::remove(const std::filesystem::path& data_folder) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(CredentialError{*failure_});
  entries_.erase(credential_target(data_folder));
  return {};
}

void MemoryCredentialStore::set_failure(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

size_t MemoryCredentialStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace {

std::mutex& default_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<CredentialStore>& default_slot() {
  static std::shared_ptr<CredentialStore> store;
  return store;
}

}  // namespace

std::shared_ptr<CredentialStore> default_store() {
  std::lock_guard lock(default_mutex());
  auto& slot = default_slot();
  // An empty slot is filled here, also after set_default_store(nullptr).
  if (!slot) slot = std::make_shared<CachedCredentialStore>(std::make_shared<SecretServiceStore>());
  return slot;
}

void set_default_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(default_mutex());
  default_slot() = std::move(store);
}

ScopedDefaultStore::ScopedDefaultStore(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(default_mutex());
  // previous_ may be null when no default was created yet; putting null back lets default_store()
  // create one later. Nested scopes must end in reverse order.
  previous_ = std::exchange(default_slot(), std::move(store));
}

ScopedDefaultStore::~ScopedDefaultStore() {
  std::lock_guard lock(default_mutex());
  default_slot() = std::move(previous_);
}

}  // namespace kestavion_platform::credentials
