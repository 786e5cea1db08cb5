#pragma once
// Cryptographic primitives on OpenSSL 3 and libargon2: the random source, SHA-256, BLAKE2b-512,
// HKDF-SHA256, AES-256-GCM, ChaCha20-Poly1305, X25519, Ed25519 verification and Argon2id. Nothing here is hand-written cryptography;
// each call is one library operation with its failures turned into values.
//
//   std::array<std::uint8_t, 12> nonce;
//   if (auto r = crypto::random_bytes(nonce); !r) return r.error();
//   auto key = crypto::hkdf_sha256(ikm, salt, info, 32);
//   auto sealed = crypto::aes256gcm_seal(*key, nonce, plaintext);   // ciphertext followed by the 16-byte tag
//   auto opened = crypto::aes256gcm_open(*key, nonce, *sealed);      // AuthFailed on any change
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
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
inline constexpr std::size_t CHACHA20_POLY1305_KEY_LEN = 32;
inline constexpr std::size_t CHACHA20_POLY1305_NONCE_LEN = 12;
inline constexpr std::size_t CHACHA20_POLY1305_TAG_LEN = 16;
inline constexpr std::size_t X25519_KEY_LEN = 32;
inline constexpr std::size_t ED25519_PUBLIC_KEY_LEN = 32;
inline constexpr std::size_t ED25519_SIGNATURE_LEN = 64;
inline constexpr std::size_t BLAKE2B_512_LEN = 64;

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

using Blake2b512Digest = std::array<std::uint8_t, BLAKE2B_512_LEN>;

// BLAKE2b with a 64-byte digest and no key (RFC 7693), over data given in pieces.
//   Blake2b512 h;  h.update(a);  h.update(b);  auto digest = h.finish();
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;

  void update(ByteView data);
  // The digest of everything given so far; the hasher starts over afterwards.
  Blake2b512Digest finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Blake2b512Digest blake2b_512(ByteView data);

// HKDF-SHA256 (RFC 5869): extract with `salt` (empty: a zero salt), expand with `info` to
// `length` bytes (at most 255 * 32).
std::expected<Bytes, CryptoError> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// AES-256-GCM with a 12-byte nonce; the result is the ciphertext followed by the 16-byte tag.
std::expected<Bytes, CryptoError> aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext,
                                                 ByteView aad = {});
// Takes the ciphertext followed by the tag; AuthFailed when the tag does not verify.
std::expected<Bytes, CryptoError> aes256gcm_open(ByteView key, ByteView nonce, ByteView sealed,
                                                 ByteView aad = {});

// ChaCha20-Poly1305 (RFC 8439) with a 32-byte key and a 12-byte nonce; the result is the
// ciphertext followed by the 16-byte tag.
std::expected<Bytes, CryptoError> chacha20poly1305_seal(ByteView key, ByteView nonce, ByteView plaintext,
                                                        ByteView aad = {});
// Takes the ciphertext followed by the tag; AuthFailed when the tag does not verify or the data is
// shorter than the tag.
std::expected<Bytes, CryptoError> chacha20poly1305_open(ByteView key, ByteView nonce, ByteView sealed,
                                                        ByteView aad = {});

using X25519Key = std::array<std::uint8_t, X25519_KEY_LEN>;

// X25519 (RFC 7748). Private keys are 32 bytes as drawn; the clamping is applied inside.
// The public key of a private key: the scalar product with the base point u = 9.
std::expected<X25519Key, CryptoError> x25519_public_key(ByteView private_key);
// The shared secret of a private key and a peer's public key. An all-zero result (a peer key of
// small order) is refused with InvalidInput.
std::expected<X25519Key, CryptoError> x25519(ByteView private_key, ByteView peer_public_key);

// Ed25519 (RFC 8032, pure form): true when `signature` is a valid signature of `message` under
// `public_key`. Keys and signatures of the wrong size, and keys that are no curve point, are false.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// Argon2id cost parameters: memory in KiB, passes, lanes.
struct Argon2Params {
  std::uint32_t memory_kib = 0;
  std::uint32_t time_cost = 0;
  std::uint32_t lanes = 0;
};

// Argon2id version 0x13 (RFC 9106) on the calling thread (the lanes are computed one after
// another). Parameter and input refusals are InvalidInput with libargon2's reason in lower case
// ("memory cost is too small", "salt is too short", "not enough threads", ...).
std::expected<Bytes, CryptoError> argon2id(ByteView password, ByteView salt, const Argon2Params& params,
                                           std::size_t length, ByteView secret = {}, ByteView ad = {});

// Overwrites the bytes with zeros in a way the compiler does not remove.
void wipe(std::span<std::uint8_t> bytes);

// Compares in time that depends only on the lengths.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace kestavion_base::crypto
