/*
 * Implements the key wraps and payload sealing on top of the base library's primitives. Sealing
 * draws a fresh nonce through fill_random, encrypts and encodes to Base64; opening decodes, checks
 * lengths, lets the cipher verify the tag and, for wrapped keys, insists on 32 bytes. The password
 * path derives its wrap key with derive_password_key, and the public-key path with seal_key, which
 * both ends call with their own private key and the other's public key. Temporary key bytes are
 * wiped once copied into a SecretKey, and the one shared state is the replaceable random source.
 */
#include "kestavion_vault_crypto/vault_crypto.hpp"

#include "kestavion_base/base32.hpp"
#include "kestavion_base/base64.hpp"
#include "kestavion_base/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>

namespace kestavion_vault_crypto {
namespace {

namespace crypto = kestavion_base::crypto;
namespace b64 = kestavion_base::base64;

constexpr std::string_view kTarget = "kestavion_vault_crypto";
// Goes into the derivation of each data-key wrap, so changing it makes existing WrappedDek records
// impossible to open.
constexpr std::string_view kSealLabel = "kestavion-key-seal";

// Shared by the whole process and atomic, because the functions here may run on any thread.
std::atomic<RandomSource> g_random_source{nullptr};

// No key, nonce, salt or code may ever be made without the operating system's random source:
// when it fails there is no safe way on, so the process ends.
void fill_random(std::span<std::uint8_t> out) {
  // Loaded once, so the pointer that is tested is also the one that is called, even if another
  // thread replaces the source in between.
  const RandomSource source = g_random_source.load();
  bool ok = false;
  std::string reason;
  if (source) {
    ok = source(out);
    reason = "test random source failed";
  } else if (auto r = crypto::random_bytes(out); r) {
    ok = true;
  } else {
    reason = r.error().display();
  }
  if (!ok) {
    kestavion_base::log::error(kTarget, "random source failed, stopping the process", {{"error", reason}});
    std::abort();
  }
}

// Zeroes a byte vector when it goes out of scope.
struct WipeOnExit {
  // A reference, so the vector must outlive this object: declare the guard after the bytes it
  // wipes.
  Bytes& bytes;
  ~WipeOnExit() { crypto::wipe(bytes); }
};

std::expected<Bytes, CryptoError> decode(std::string_view text) {
  auto r = b64::decode(text);
  if (!r) return std::unexpected(CryptoError::invalid_base64(r.error().display()));
  return std::move(*r);
}

// RFC 7748 clamping on a copy: the stored key stays as drawn.
std::array<std::uint8_t, kKeyLen> clamped_copy(ByteView private_key) {
  std::array<std::uint8_t, kKeyLen> clamped{};
  std::copy(private_key.begin(), private_key.end(), clamped.begin());
  // Clears the low three bits of the first byte, then clears the top bit of the last byte and sets
  // the one below it. A first byte of 0xFF becomes 0xF8; a last byte of 0xFF becomes 0x7F and one
  // of 0x00 becomes 0x40.
  clamped[0] &= 248;
  clamped[31] &= 127;
  clamped[31] |= 64;
  return clamped;
}

// X25519 with a clamped copy of the private key; an all-zero secret is refused.
std::expected<crypto::X25519Key, crypto::CryptoError> shared_secret(ByteView private_key, ByteView peer) {
  auto clamped = clamped_copy(private_key);
  auto secret = crypto::x25519(clamped, peer);
  crypto::wipe(clamped);
  return secret;
}

// HKDF-SHA256 with no salt and the seal label, over the shared secret.
std::expected<SecretKey, CryptoError> seal_key(ByteView private_key, ByteView peer) {
  // X25519 gives both ends the same secret: the wrapping side passes the ephemeral private key
  // with the recipient's public key, the opening side its own private key with the ephemeral
  // public key.
  auto secret = shared_secret(private_key, peer);
  if (!secret) return std::unexpected(CryptoError::chacha20_poly1305());
  auto okm = crypto::hkdf_sha256(*secret, {}, as_bytes(kSealLabel), kKeyLen);
  // Wiped before okm is checked, so the failure path leaves no copy behind either.
  crypto::wipe(*secret);
  if (!okm) return std::unexpected(CryptoError::chacha20_poly1305());
  WipeOnExit wipe{*okm};
  // The derivation was asked for exactly kKeyLen bytes, so from() has a value. The returned key is
  // built before the guard wipes okm.
  return *SecretKey::from(*okm);
}

// Takes over the caller's buffer: it is zeroed on success and on a wrong length alike, so the
// caller must not read it afterwards.
std::expected<SecretKey, CryptoError> exact_key(Bytes& plaintext) {
  WipeOnExit wipe{plaintext};
  if (plaintext.size() != kKeyLen) return std::unexpected(CryptoError::invalid_key_length(kKeyLen, plaintext.size()));
  return *SecretKey::from(plaintext);
}

std::expected<void, CryptoError> check_nonce(const Bytes& nonce) {
  // A wrong nonce length is reported with the key-length error: 8 bytes give "invalid key length:
  // expected 12, got 8".
  if (nonce.size() != kNonceLen) return std::unexpected(CryptoError::invalid_key_length(kNonceLen, nonce.size()));
  return {};
}

}  // namespace

SecretKey::SecretKey(std::span<const std::uint8_t, kKeyLen> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

std::optional<SecretKey> SecretKey::from(ByteView bytes) {
  // The fixed-size first<kKeyLen>() below requires at least 32 bytes, so this test has to come
  // before it.
  if (bytes.size() != kKeyLen) return std::nullopt;
  return SecretKey(bytes.first<kKeyLen>());
}

SecretKey::~SecretKey() { crypto::wipe(bytes_); }

// The comparison takes the same time wherever the first difference lies, so timing tells nothing
// about the key.
bool SecretKey::operator==(const SecretKey& other) const { return crypto::constant_time_equal(bytes_, other.bytes_); }

std::string CryptoError::display() const {
  switch (kind) {
    case Kind::Argon2: return "argon2 failed: " + message;
    case Kind::AesGcm: return "AES-GCM operation failed (auth-tag mismatch or wrong key)";
    case Kind::ChaCha20Poly1305: return "ChaCha20-Poly1305 operation failed (auth-tag mismatch or wrong key)";
    case Kind::InvalidKeyLength: return fmt::format("invalid key length: expected {}, got {}", expected, actual);
    case Kind::InvalidBase64: return "invalid base64: " + message;
  }
  return message;
}

SecretKey random_secret_key() {
  std::array<std::uint8_t, kKeyLen> bytes{};
  fill_random(bytes);
  SecretKey key(bytes);
  crypto::wipe(bytes);
  return key;
}

PublicKey public_key_of(const SecretKey& private_key) {
  auto clamped = clamped_copy(private_key.bytes());
  auto pub = crypto::x25519_public_key(clamped);
  crypto::wipe(clamped);
  // A 32-byte private key always has a public key; a failure here is a broken library.
  if (!pub) {
    kestavion_base::log::error(kTarget, "X25519 public key failed, stopping the process", {{"error", pub.error().display()}});
    std::abort();
  }
  return *pub;
}

KeyPair generate_key_pair() {
  KeyPair pair{random_secret_key(), {}};
  // Derived from the stored, unclamped private key. Clamping is repeated at each use, so the two
  // halves still belong together.
  pair.public_key = public_key_of(pair.private_key);
  return pair;
}

std::expected<EncryptedPrivateKeyDto, CryptoError> encrypt_with_key(ByteView plaintext, const SecretKey& key) {
  std::array<std::uint8_t, kNonceLen> nonce{};
  // AES-GCM must not see the same nonce twice under one key, so each call draws its own; sealing
  // the same bytes twice gives different results. A 32-byte key becomes 48 bytes with the tag, or
  // 64 Base64 characters.
  fill_random(nonce);
  auto sealed = crypto::aes256gcm_seal(key.bytes(), nonce, plaintext);
  if (!sealed) return std::unexpected(CryptoError::aes_gcm());
  return EncryptedPrivateKeyDto{b64::encode(*sealed), b64::encode(nonce)};
}

std::expected<Bytes, CryptoError> decrypt_with_key(const EncryptedPrivateKeyDto& sealed, const SecretKey& key) {
  auto nonce = decode(sealed.iv);
  if (!nonce) return std::unexpected(nonce.error());
  auto ct = decode(sealed.ct);
  if (!ct) return std::unexpected(ct.error());
  // Runs after both fields are decoded, so bad Base64 in ct is reported ahead of a nonce of the
  // wrong length.
  if (auto ok = check_nonce(*nonce); !ok) return std::unexpected(ok.error());
  auto plain = crypto::aes256gcm_open(key.bytes(), *nonce, *ct);
  if (!plain) return std::unexpected(CryptoError::aes_gcm());
  return std::move(*plain);
}

std::expected<Bytes, CryptoError> join_nonce_and_ciphertext(const EncryptedPrivateKeyDto& sealed) {
  auto nonce = decode(sealed.iv);
  if (!nonce) return std::unexpected(nonce.error());
  auto ct = decode(sealed.ct);
  if (!ct) return std::unexpected(ct.error());
  nonce->insert(nonce->end(), ct->begin(), ct->end());
  return std::move(*nonce);
}

std::expected<std::string, CryptoError> seal_vault_payload(ByteView plaintext, const SecretKey& data_key) {
  auto sealed = encrypt_with_key(plaintext, data_key);
  if (!sealed) return std::unexpected(sealed.error());
  // Decodes the two Base64 fields again to get one run of bytes: 5 bytes of plaintext give 12 + 5
  // + 16 = 33 bytes, or 44 Base64 characters.
  auto joined = join_nonce_and_ciphertext(*sealed);
  if (!joined) return std::unexpected(joined.error());
  return b64::encode(*joined);
}

std::expected<Bytes, CryptoError> open_vault_payload(std::string_view text, const SecretKey& data_key) {
  auto bytes = decode(text);
  if (!bytes) return std::unexpected(bytes.error());
  // Keeps first() and subspan() below within range. A text of 12 to 27 bytes passes but has no
  // room for a full tag, so it fails at the cipher as AesGcm.
  if (bytes->size() < kNonceLen) return std::unexpected(CryptoError::invalid_key_length(kNonceLen, bytes->size()));
  const ByteView all(*bytes);
  auto plain = crypto::aes256gcm_open(data_key.bytes(), all.first(kNonceLen), all.subspan(kNonceLen));
  if (!plain) return std::unexpected(CryptoError::aes_gcm());
  return std::move(*plain);
}

std::string generate_recovery_code() {
  // 15 bytes are 120 bits, which split evenly into 24 groups of five, so the code comes out at its
  // full length without padding.
  std::array<std::uint8_t, 15> bytes{};
  fill_random(bytes);
  std::string code = kestavion_base::base32::encode(bytes);
  crypto::wipe(bytes);
  return code;
}

std::string format_recovery_code(std::string_view code) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const auto b = static_cast<unsigned char>(code[i]);
    // UTF-8 continuation bytes look like 10xxxxxx and do not start a character, so a dash cannot
    // split a multi-byte character.
    const bool starts_char = (b & 0xC0) != 0x80;
    if (starts_char) {
      // The dash goes in front of the next character rather than after the fourth, so there is
      // none at the end: "ABCDEFGH" gives "ABCD-EFGH". Dashes already in the input count as
      // characters, so "ABCD-EFGH" would become "ABCD--EFG-H".
      if (chars > 0 && chars % 4 == 0) out += '-';
      ++chars;
    }
    out += code[i];
  }
  return out;
}

std::expected<SecretKey, CryptoError> derive_password_key(ByteView password, ByteView salt, const ArgonParams& params) {
  // The caps come first so that no cost read from a server can take the machine's memory or time.
  if (params.memory_cost > kMaxMemoryCost) return std::unexpected(CryptoError::argon2("memory cost is too large"));
  if (params.time_cost > kMaxTimeCost) return std::unexpected(CryptoError::argon2("time cost is too large"));
  if (params.parallelism > kMaxParallelism) return std::unexpected(CryptoError::argon2("too many threads"));
  // Needed besides the per-lane check, which any memory cost passes when parallelism is 0. With 4
  // lanes the per-lane minimum is 32 KiB.
  if (params.memory_cost < 8) return std::unexpected(CryptoError::argon2("memory cost is too small"));
  if (std::uint64_t{params.memory_cost} < 8 * std::uint64_t{params.parallelism})
    return std::unexpected(CryptoError::argon2("memory cost is too small"));
  if (params.time_cost == 0) return std::unexpected(CryptoError::argon2("time cost is too small"));
  if (params.parallelism == 0) return std::unexpected(CryptoError::argon2("not enough threads"));
  auto out = crypto::argon2id(password, salt, {params.memory_cost, params.time_cost, params.parallelism}, kKeyLen);
  // Takes the bare message, because display() puts "argon2 failed: " in front itself.
  if (!out) return std::unexpected(CryptoError::argon2(out.error().message));
  WipeOnExit wipe{*out};
  return *SecretKey::from(*out);
}

std::expected<WrappedSecret, CryptoError> wrap_secret_with_password(const SecretKey& secret, ByteView password,
                                                                    const ArgonParams& params) {
  std::array<std::uint8_t, kSaltLen> salt{};
  fill_random(salt);
  auto wrap_key = derive_password_key(password, salt, params);
  if (!wrap_key) return std::unexpected(wrap_key.error());
  auto sealed = encrypt_with_key(secret.bytes(), *wrap_key);
  if (!sealed) return std::unexpected(sealed.error());
  // The costs are stored with the wrap and used again when unwrapping, so raising
  // kSetupArgonParams later does not lock out existing wraps.
  return WrappedSecret{std::move(sealed->ct), std::move(sealed->iv), b64::encode(salt), params};
}

std::expected<SecretKey, CryptoError> unwrap_secret_with_password(const WrappedSecret& wrapped, ByteView password) {
  auto salt = decode(wrapped.salt);
  if (!salt) return std::unexpected(salt.error());
  auto nonce = decode(wrapped.iv);
  if (!nonce) return std::unexpected(nonce.error());
  auto ct = decode(wrapped.ct);
  if (!ct) return std::unexpected(ct.error());
  // All three fields are decoded before this slow step, so malformed Base64 fails early. The nonce
  // length is checked after it, so unacceptable costs are reported first.
  auto wrap_key = derive_password_key(password, *salt, wrapped.argon_params);
  if (!wrap_key) return std::unexpected(wrap_key.error());
  if (auto ok = check_nonce(*nonce); !ok) return std::unexpected(ok.error());
  auto plain = crypto::aes256gcm_open(wrap_key->bytes(), *nonce, *ct);
  // A wrong password is not detected as such: it derives a different key, the tag does not match,
  // and the result is AesGcm.
  if (!plain) return std::unexpected(CryptoError::aes_gcm());
  return exact_key(*plain);
}

std::expected<WrappedDek, CryptoError> wrap_dek_for_public_key(const SecretKey& dek, ByteView recipient_public_key) {
  // A new pair for each wrap. Its private half is wiped on return and just the public half
  // travels, so the wrapping side cannot open the record again without the recipient's private
  // key.
  const KeyPair ephemeral = generate_key_pair();
  auto key = seal_key(ephemeral.private_key.bytes(), recipient_public_key);
  if (!key) return std::unexpected(key.error());
  std::array<std::uint8_t, kNonceLen> nonce{};
  fill_random(nonce);
  auto sealed = crypto::chacha20poly1305_seal(key->bytes(), nonce, dek.bytes());
  if (!sealed) return std::unexpected(CryptoError::chacha20_poly1305());
  return WrappedDek{b64::encode(*sealed), b64::encode(nonce), b64::encode(ephemeral.public_key)};
}

std::expected<SecretKey, CryptoError> unwrap_dek_with_private_key(const WrappedDek& wrapped, const SecretKey& private_key) {
  auto ephemeral = decode(wrapped.ephemeral_pub_key);
  if (!ephemeral) return std::unexpected(ephemeral.error());
  // The key is agreed before iv and ct are even decoded, so a bad ephemeral key is reported ahead
  // of faults in those fields.
  if (ephemeral->size() != kKeyLen) return std::unexpected(CryptoError::invalid_key_length(kKeyLen, ephemeral->size()));
  auto key = seal_key(private_key.bytes(), *ephemeral);
  if (!key) return std::unexpected(key.error());
  auto nonce = decode(wrapped.iv);
  if (!nonce) return std::unexpected(nonce.error());
  if (auto ok = check_nonce(*nonce); !ok) return std::unexpected(ok.error());
  auto ct = decode(wrapped.ct);
  if (!ct) return std::unexpected(ct.error());
  auto plain = crypto::chacha20poly1305_open(key->bytes(), *nonce, *ct);
  if (!plain) return std::unexpected(CryptoError::chacha20_poly1305());
  return exact_key(*plain);
}

// The replacement stays in force for the whole process until it is set again, so a test has to
// pass nullptr when it is done.
void set_random_source_for_tests(RandomSource source) { g_random_source.store(source); }

}  // namespace kestavion_vault_crypto
