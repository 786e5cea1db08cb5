#pragma once
// Cryptographic primitives on OpenSSL 3: the random source, SHA-256, HKDF-SHA256 and AES-256-GCM.
// Nothing here is hand-written cryptography; each call is one EVP operation with its failures
// turned into values.
//
//   std::array<std::uint8_t, 12> nonce;
//   if (auto r = crypto::random_bytes(nonce); !r) return r.error();
//   auto key = crypto::hkdf_sha256(ikm, salt, info, 32);
//   auto sealed = crypto::aes256gcm_seal(*key, nonce, plaintext);   // ciphertext followed by the 16-byte tag
//   auto opened = crypto::aes256gcm_open(*key, nonce, *sealed);      // AuthFailed on any change
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_base::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t AES_GCM_KEY_LEN = 32;
inline constexpr std::size_t AES_GCM_NONCE_LEN = 12;
inline constexpr std::size_t AES_GCM_TAG_LEN = 16;

struct CryptoError {
  enum class Kind {
    Random,       // the operating system's random source failed
    InvalidInput, // a key, nonce or length of the wrong size
    AuthFailed,   // authenticated decryption refused the data (wrong key, changed bytes)
    Library,      // OpenSSL reported an error
  };
  Kind kind = Kind::Library;
  std::string message;

  std::string display() const { return message; }
};

// The bytes of a text, unchanged.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fills `out` from the operating system's random source.
std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out);

std::array<std::uint8_t, 32> sha256(ByteView data);

// HKDF-SHA256 (RFC 5869): extract with `salt` (empty: a zero salt), expand with `info` to
// `length` bytes (at most 255 * 32).
std::expected<Bytes, CryptoError> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// AES-256-GCM with a 12-byte nonce; the result is the ciphertext followed by the 16-byte tag.
std::expected<Bytes, CryptoError> aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext,
                                                 ByteView aad = {});
// Takes the ciphertext followed by the tag; AuthFailed when the tag does not verify.
std::expected<Bytes, CryptoError> aes256gcm_open(ByteView key, ByteView nonce, ByteView sealed,
                                                 ByteView aad = {});

// Compares in time that depends only on the lengths.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace kestavion_base::crypto
