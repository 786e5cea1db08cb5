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
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  const std::string& bytes = p.native();
  if (kestavion_base::utf::is_valid_utf8(bytes)) return bytes;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "hex:";
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

Result<std::optional<std::string>> MemoryCredentialStore::read(const std::filesystem::path& data_folder) {
  std::lock_guard lock(mutex_);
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
  if (!slot) slot = std::make_shared<SecretServiceStore>();
  return slot;
}

void set_default_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(default_mutex());
  default_slot() = std::move(store);
}

ScopedDefaultStore::ScopedDefaultStore(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(default_mutex());
  previous_ = std::exchange(default_slot(), std::move(store));
}

ScopedDefaultStore::~ScopedDefaultStore() {
  std::lock_guard lock(default_mutex());
  default_slot() = std::move(previous_);
}

}  // namespace kestavion_platform::credentials
