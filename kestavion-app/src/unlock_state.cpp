/*
 * Guards an optional private key with a mutex and overwrites its bytes before replacing or
 * dropping it.
 */
#include "kestavion_app/unlock_state.hpp"

#include <string.h>

namespace kestavion_app {

UnlockedPrivateKey::~UnlockedPrivateKey() {
  if (key_) explicit_bzero(key_->data(), key_->size());
}

void UnlockedPrivateKey::set(const PrivateKey& key) {
  std::lock_guard lock(mutex_);
  if (key_) explicit_bzero(key_->data(), key_->size());
  key_ = key;
}

void UnlockedPrivateKey::clear() {
  std::lock_guard lock(mutex_);
  // Wiped before reset(), which would leave the bytes in memory.
  if (key_) explicit_bzero(key_->data(), key_->size());
  key_.reset();
}

bool UnlockedPrivateKey::has_key() const {
  std::lock_guard lock(mutex_);
  return key_.has_value();
}

}  // namespace kestavion_app
