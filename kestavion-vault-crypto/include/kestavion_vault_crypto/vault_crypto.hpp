#pragma once
// The cryptography of the end-to-end encrypted sync vaults: account keys, password and recovery
// wraps of the master key, data-key wraps to the account public key and sealed vault payloads.
// Stateless free functions, callable from any thread.
//
// Key hierarchy: Argon2id(password or recovery code, salt) -> wrap key -> AES-256-GCM wrap of the
// master key (`WrappedSecret`); the master key seals the account private key
// (`EncryptedPrivateKeyDto`); each vault's data key is sealed to the account public key with
// X25519 + HKDF-SHA256 + ChaCha20-Poly1305 (`WrappedDek`); the data key seals the payload
// (AES-256-GCM, nonce first, one Base64 text).
//
//   auto pair = generate_key_pair();
//   auto master = random_secret_key();
//   auto wrapped = wrap_secret_with_password(master, as_bytes(password), kSetupArgonParams);
//   auto back = unwrap_secret_with_password(*wrapped, as_bytes(password));   // == master
//
// Every key, nonce, salt and recovery code comes from the operating system's random source; when
// that fails the process ends with a log line (nothing is ever made without it).
#include "kestavion_base/crypto.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_vault_crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using kestavion_base::crypto::as_bytes;

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kSaltLen = 16;
inline constexpr std::size_t kRecoveryCodeLen = 24;

// A 32-byte secret (private key, master key, data key, wrap key), wiped when destroyed.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(std::span<const std::uint8_t, kKeyLen> bytes);
  // The key when `bytes` has exactly 32 bytes.
  static std::optional<SecretKey> from(ByteView bytes);
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  ByteView bytes() const { return bytes_; }
  bool operator==(const SecretKey& other) const;

 private:
  std::array<std::uint8_t, kKeyLen> bytes_{};
};

using PublicKey = std::array<std::uint8_t, kKeyLen>;

struct KeyPair {
  SecretKey private_key;  // as drawn, not clamped
  PublicKey public_key;
};

// Argon2id costs: memory in KiB, passes, lanes.
struct ArgonParams {
  std::uint32_t memory_cost = 0;
  std::uint32_t time_cost = 0;
  std::uint32_t parallelism = 0;
  bool operator==(const ArgonParams&) const = default;
};

// The costs of every wrap made here (19 MiB, two passes, one lane).
inline constexpr ArgonParams kSetupArgonParams{19456, 2, 1};
// Upper bounds on costs read from the server, checked before anything is allocated.
inline constexpr std::uint32_t kMaxMemoryCost = 1024 * 1024;  // 1 GiB in KiB
inline constexpr std::uint32_t kMaxTimeCost = 64;
inline constexpr std::uint32_t kMaxParallelism = 64;

// {ct, iv}: AES-256-GCM cipher text with its tag, and the nonce, both Base64.
struct EncryptedPrivateKeyDto {
  std::string ct;
  std::string iv;
  bool operator==(const EncryptedPrivateKeyDto&) const = default;
};

// The master key wrapped under a key derived from a password-like secret.
struct WrappedSecret {
  std::string ct;
  std::string iv;
  std::string salt;
  ArgonParams argon_params;
  bool operator==(const WrappedSecret&) const = default;
};

// A vault data key sealed to the account public key.
struct WrappedDek {
  std::string ct;
  std::string iv;
  std::string ephemeral_pub_key;
  bool operator==(const WrappedDek&) const = default;
};

struct CryptoError {
  enum class Kind { Argon2, AesGcm, ChaCha20Poly1305, InvalidKeyLength, InvalidBase64 };

  Kind kind = Kind::AesGcm;
  std::string message;        // Argon2: the derivation's reason; InvalidBase64: the decoder's text
  std::size_t expected = 0;   // InvalidKeyLength
  std::size_t actual = 0;     // InvalidKeyLength

  static CryptoError argon2(std::string reason) { return {Kind::Argon2, std::move(reason), 0, 0}; }
  static CryptoError aes_gcm() { return {Kind::AesGcm, {}, 0, 0}; }
  static CryptoError chacha20_poly1305() { return {Kind::ChaCha20Poly1305, {}, 0, 0}; }
  static CryptoError invalid_key_length(std::size_t expected, std::size_t actual) {
    return {Kind::InvalidKeyLength, {}, expected, actual};
  }
  static CryptoError invalid_base64(std::string decoder_text) { return {Kind::InvalidBase64, std::move(decoder_text), 0, 0}; }

  // "argon2 failed: {}", "AES-GCM operation failed (auth-tag mismatch or wrong key)",
  // "ChaCha20-Poly1305 operation failed (auth-tag mismatch or wrong key)",
  // "invalid key length: expected {}, got {}", "invalid base64: {}"
  std::string display() const;
  bool operator==(const CryptoError&) const = default;
};

// 32 fresh random bytes (master keys, data keys).
SecretKey random_secret_key();
KeyPair generate_key_pair();
// The X25519 public key of a private key (clamped on a copy).
PublicKey public_key_of(const SecretKey& private_key);

std::expected<EncryptedPrivateKeyDto, CryptoError> encrypt_with_key(ByteView plaintext, const SecretKey& key);
// Checks: iv Base64, ct Base64, nonce of 12 bytes, then the tag.
std::expected<Bytes, CryptoError> decrypt_with_key(const EncryptedPrivateKeyDto& sealed, const SecretKey& key);
// The nonce followed by the cipher text and tag.
std::expected<Bytes, CryptoError> join_nonce_and_ciphertext(const EncryptedPrivateKeyDto& sealed);

// One Base64 text: nonce, cipher text, tag.
std::expected<std::string, CryptoError> seal_vault_payload(ByteView plaintext, const SecretKey& data_key);
// A text that is not Base64 fails with InvalidBase64 carrying the decoder's text (callers report
// it as their own decode error); fewer than 12 bytes is InvalidKeyLength {12, n}; anything that
// does not open is AesGcm.
std::expected<Bytes, CryptoError> open_vault_payload(std::string_view text, const SecretKey& data_key);

// 24 characters of Crockford's Base32 encoding 15 random bytes.
std::string generate_recovery_code();
// Runs of four characters joined by "-" (the last run shorter); "" stays "".
std::string format_recovery_code(std::string_view code);

// Argon2id version 0x13 with a 32-byte output. The costs are checked first: above the caps
// ("memory cost is too large", "time cost is too large", "too many threads"), then the lower
// bounds ("memory cost is too small" below 8 or below 8 per lane, "time cost is too small",
// "not enough threads"); a salt under 8 bytes gives "salt is too short".
std::expected<SecretKey, CryptoError> derive_password_key(ByteView password, ByteView salt, const ArgonParams& params);
std::expected<WrappedSecret, CryptoError> wrap_secret_with_password(const SecretKey& secret, ByteView password,
                                                                    const ArgonParams& params);
// Checks: salt, iv, ct Base64; the derivation; nonce of 12 bytes; the tag; 32 bytes of plaintext.
std::expected<SecretKey, CryptoError> unwrap_secret_with_password(const WrappedSecret& wrapped, ByteView password);

// The recipient key is used unchanged. A shared secret of all zeros (a small-order recipient key)
// is refused as ChaCha20Poly1305.
std::expected<WrappedDek, CryptoError> wrap_dek_for_public_key(const SecretKey& dek, ByteView recipient_public_key);
// Checks: ephemeral key Base64 and 32 bytes; the shared secret; iv Base64 and 12 bytes; ct Base64;
// the tag; 32 bytes of plaintext.
std::expected<SecretKey, CryptoError> unwrap_dek_with_private_key(const WrappedDek& wrapped, const SecretKey& private_key);

// The random source behind every key, nonce, salt and code. Tests may replace it; a source that
// reports failure ends the process with an ERROR log line.
using RandomSource = bool (*)(std::span<std::uint8_t> out);
void set_random_source_for_tests(RandomSource source);  // nullptr: the operating system's again

}  // namespace kestavion_vault_crypto
