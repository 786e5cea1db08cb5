#pragma once
// The account's private key while it is unlocked: filled by a sync password login, kept in memory
// only, never logged or written, wiped when replaced or forgotten. One blocking lock guards it.
//
//   auto unlock = std::make_shared<UnlockedPrivateKey>();
//   unlock->set(key);                       // after a password login
//   if (unlock->has_key()) ...              // account_is_unlocked
//   unlock->with_key([&](const PrivateKey* k) { ... });   // k is null while locked
//   unlock->clear();                        // the account key was removed or replaced
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kestavion_app {

using PrivateKey = std::array<std::uint8_t, 32>;

class UnlockedPrivateKey {
 public:
  UnlockedPrivateKey() = default;
  ~UnlockedPrivateKey();
  UnlockedPrivateKey(const UnlockedPrivateKey&) = delete;
  UnlockedPrivateKey& operator=(const UnlockedPrivateKey&) = delete;

  void set(const PrivateKey& key);
  void clear();
  bool has_key() const;

  // Runs `f` with the key (or null) under the lock; the key does not leave the lock unless `f`
  // copies it.
  template <class F>
  decltype(auto) with_key(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(key_ ? &*key_ : static_cast<const PrivateKey*>(nullptr));
  }

 private:
  mutable std::mutex mutex_;
  std::optional<PrivateKey> key_;
};

}  // namespace kestavion_app
