/*
 * Wraps OpenSSL and libargon2 for random bytes, hashing, key derivation, authenticated encryption,
 * key agreement and signature checks. The two ciphers share aead_seal and aead_open, which differ
 * between them only in the Aead they are given. Most failures come back as a CryptoError, and
 * library errors pass through fail, which empties OpenSSL's per-thread error queue so that an old
 * entry is not blamed on a later call. OpenSSL objects are held by unique_ptr, so every early
 * return frees them. Buffers that may hold secret output are wiped when decryption, key agreement
 * or Argon2 is refused.
 */
#include "kestavion_base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <argon2.h>

#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <new>

namespace kestavion_base::crypto {
namespace {

// Adds OpenSSL's oldest queued error to the text, if there is one. The code has to be read before
// the queue is cleared, and anything queued behind it is dropped.
CryptoError fail(CryptoError::Kind kind, std::string what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    what += ": ";
    what += buf;
  }
  return {kind, std::move(what)};
}

// Lets CipherCtx release the context, key state included, on every return path.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The ciphers read key and nonce through bare pointers, so wrong sizes must be refused before
// either reaches OpenSSL. The name only serves the message.
std::expected<void, CryptoError> check_key_nonce(ByteView key, ByteView nonce, std::string_view name = "AES-256-GCM") {
  if (key.size() != 32) return std::unexpected(CryptoError{CryptoError::Kind::InvalidInput, fmt::format("{} key must be 32 bytes", name)});
  if (nonce.size() != 12) return std::unexpected(CryptoError{CryptoError::Kind::InvalidInput, fmt::format("{} nonce must be 12 bytes", name)});
  return {};
}

int as_int_len(std::size_t n) { return static_cast<int>(n); }

}  // namespace

std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out) {
  // An empty request succeeds without asking the generator.
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), as_int_len(out.size())) != 1) return std::unexpected(fail(CryptoError::Kind::Random, "random source failed"));
  return {};
}

// Hashes in one call; the array has exactly the 32 bytes that SHA-256 writes. Empty data has a
// digest of its own and is not an error.
std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

struct Blake2b512::Ctx {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

// BLAKE2b-512 is part of OpenSSL's default provider; only a failed allocation could stop it, and
// that ends the process as it would anywhere else.
Blake2b512::Blake2b512() : ctx_(std::make_unique<Ctx>()) {
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_blake2b512(), nullptr) != 1) throw std::bad_alloc();
}

// Defaulted here, after Ctx is complete, because destroying the object made in the constructor
// needs the full type.
Blake2b512::~Blake2b512() = default;

// Chunks add up: hashing "ab" and then "c" gives the digest of "abc", and an empty chunk changes
// nothing.
void Blake2b512::update(ByteView data) {
  if (!data.empty()) EVP_DigestUpdate(ctx_->md.get(), data.data(), data.size());
}

// Returns the digest of everything since construction or the last finish, and leaves the object
// ready for a new message.
Blake2b512Digest Blake2b512::finish() {
  Blake2b512Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &len);
  // A finished context takes no more data until it is initialised again.
  EVP_DigestInit_ex(ctx_->md.get(), EVP_blake2b512(), nullptr);
  return out;
}

Blake2b512Digest blake2b_512(ByteView data) {
  Blake2b512 h;
  h.update(data);
  return h.finish();
}

// Derives length bytes from the key material ikm. The same inputs give the same output, and info
// separates keys made from one ikm for different uses.
std::expected<Bytes, CryptoError> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  // HKDF numbers its blocks with a single byte, so SHA-256 can give at most 255 blocks of 32
  // bytes, 8160 in all.
  if (length == 0 || length > 255 * 32) return std::unexpected(CryptoError{CryptoError::Kind::InvalidInput, "HKDF output length out of range"});
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) return std::unexpected(fail(CryptoError::Kind::Library, "HKDF unavailable"));
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) return std::unexpected(fail(CryptoError::Kind::Library, "HKDF context"));
  // An array rather than a literal, because the parameter constructor takes a non-const char
  // pointer. It must live until the derivation, as the parameters only point to it.
  char digest[] = "SHA256";
  // OpenSSL takes the buffers as non-const void*; it only reads them.
  auto* key_ptr = const_cast<std::uint8_t*>(ikm.data());
  auto* salt_ptr = const_cast<std::uint8_t*>(salt.data());
  auto* info_ptr = const_cast<std::uint8_t*>(info.data());
  // Gives empty inputs a non-null address to go with their zero length, since an empty view may
  // hold a null pointer.
  static std::uint8_t empty = 0;
  // Room for digest, key, salt, info and the end marker. Without a salt only four slots are used,
  // and the marker must directly follow the last one.
  OSSL_PARAM params[5];
  int n = 0;
  // Length 0 makes OpenSSL measure the string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string("digest", digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string("key", ikm.empty() ? &empty : key_ptr, ikm.size());
  // A missing salt is left out; HKDF then uses a block of zeros as long as the hash.
  if (!salt.empty()) params[n++] = OSSL_PARAM_construct_octet_string("salt", salt_ptr, salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string("info", info.empty() ? &empty : info_ptr, info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    return std::unexpected(fail(CryptoError::Kind::Library, "HKDF derivation failed"));
  return out;
}

namespace {

// Selects the cipher for the shared code and names it in messages. The cipher pointer is OpenSSL's
// own constant object and is not freed here.
struct Aead {
  const EVP_CIPHER* cipher;
  std::string_view name;
};

Aead aes_gcm() { return {EVP_aes_256_gcm(), "AES-256-GCM"}; }
Aead chacha_poly() { return {EVP_chacha20_poly1305(), "ChaCha20-Poly1305"}; }

// Returns the ciphertext followed by the tag. The tag covers aad too, but aad is not part of the
// output, so the opener must supply the same bytes.
std::expected<Bytes, CryptoError> aead_seal(const Aead& aead, ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  if (auto ok = check_key_nonce(key, nonce, aead.name); !ok) return std::unexpected(ok.error());
  const auto lib_fail = [&](std::string_view what) { return std::unexpected(fail(CryptoError::Kind::Library, fmt::format("{} {}", aead.name, what))); };
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The order matters: first the cipher, then the nonce length, then key and nonce, because the
  // nonce is read with the length set at that time.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), aead.cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, as_int_len(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return lib_fail("init failed");
  int len = 0;
  // A null output pointer marks the data as authenticated only. It must come before the plaintext;
  // the len it sets is not counted in written.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), as_int_len(aad.size())) != 1)
    return lib_fail("aad failed");
  Bytes out(plaintext.size() + AES_GCM_TAG_LEN);
  int written = 0;
  // With no plaintext this step is skipped and the result is the tag alone.
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), as_int_len(plaintext.size())) != 1)
      return lib_fail("encryption failed");
    written = len;
  }
  // Adds no bytes for these ciphers but completes the tag, which can be fetched only afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) return lib_fail("encryption failed");
  written += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, AES_GCM_TAG_LEN, out.data() + written) != 1)
    return lib_fail("tag failed");
  out.resize(static_cast<std::size_t>(written) + AES_GCM_TAG_LEN);
  return out;
}

// Reverses aead_seal with the same key, nonce and aad. Plaintext is returned only after the tag
// has matched.
std::expected<Bytes, CryptoError> aead_open(const Aead& aead, ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  if (auto ok = check_key_nonce(key, nonce, aead.name); !ok) return std::unexpected(ok.error());
  // Keeps the subtraction below from wrapping around. Data exactly as long as the tag is allowed
  // and stands for an empty plaintext.
  if (sealed.size() < AES_GCM_TAG_LEN)
    return std::unexpected(CryptoError{CryptoError::Kind::AuthFailed, fmt::format("{} data shorter than its tag", aead.name)});
  const auto lib_fail = [&](std::string_view what) { return std::unexpected(fail(CryptoError::Kind::Library, fmt::format("{} {}", aead.name, what))); };
  const std::size_t body = sealed.size() - AES_GCM_TAG_LEN;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), aead.cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, as_int_len(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return lib_fail("init failed");
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), as_int_len(aad.size())) != 1)
    return lib_fail("aad failed");
  Bytes out(body + AES_GCM_TAG_LEN);
  int written = 0;
  if (body > 0) {
    // Writes plaintext that is not yet authenticated, so out must not leave this function before
    // the final call succeeds.
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), as_int_len(body)) != 1)
      return lib_fail("decryption failed");
    written = len;
  }
  // A writable copy, because the control call takes a non-const pointer.
  std::array<std::uint8_t, AES_GCM_TAG_LEN> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
  // The expected tag has to be set before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, AES_GCM_TAG_LEN, tag.data()) != 1) return lib_fail("tag failed");
  // Fails when the key, nonce, aad, ciphertext or tag differs from what was sealed; the caller
  // cannot tell which. The plaintext already written is erased.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) {
    ERR_clear_error();
    wipe(out);
    return std::unexpected(CryptoError{CryptoError::Kind::AuthFailed, fmt::format("{} authentication failed", aead.name)});
  }
  written += len;
  // Cuts off the spare room, leaving as many bytes as the sealed data had before its tag.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Builds the key object for both X25519 functions, with the length checked first so that a wrong
// size gets its own message. The caller owns the result.
std::expected<Pkey, CryptoError> x25519_private(ByteView private_key) {
  if (private_key.size() != X25519_KEY_LEN)
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidInput, "X25519 private key must be 32 bytes"});
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!key) return std::unexpected(fail(CryptoError::Kind::Library, "X25519 private key refused"));
  return key;
}

// libargon2's refusals in the lower-case wording the callers show.
std::string argon2_reason(int code) {
  switch (code) {
    case ARGON2_OUTPUT_TOO_SHORT: return "output is too short";
    case ARGON2_OUTPUT_TOO_LONG: return "output is too long";
    case ARGON2_PWD_TOO_LONG: return "password is too long";
    case ARGON2_SALT_TOO_SHORT: return "salt is too short";
    case ARGON2_SALT_TOO_LONG: return "salt is too long";
    case ARGON2_SECRET_TOO_LONG: return "secret is too long";
    case ARGON2_AD_TOO_LONG: return "associated data is too long";
    case ARGON2_TIME_TOO_SMALL: return "time cost is too small";
    case ARGON2_TIME_TOO_LARGE: return "time cost is too large";
    case ARGON2_MEMORY_TOO_LITTLE: return "memory cost is too small";
    case ARGON2_MEMORY_TOO_MUCH: return "memory cost is too large";
    case ARGON2_LANES_TOO_FEW:
    case ARGON2_THREADS_TOO_FEW: return "not enough threads";
    case ARGON2_LANES_TOO_MANY:
    case ARGON2_THREADS_TOO_MANY: return "too many threads";
    case ARGON2_INCORRECT_TYPE: return "invalid version";
    case ARGON2_MEMORY_ALLOCATION_ERROR: return "memory allocation failed";
    // Other codes use the library's own text in lower case, to match the wording above.
    default: {
      std::string text = argon2_error_message(code);
      // The cast to unsigned char is needed because tolower is undefined for negative values.
      for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    }
  }
}

}  // namespace

// A nonce must not be used twice with the same key: that would reveal relations between the
// plaintexts and break the authentication.
std::expected<Bytes, CryptoError> aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  return aead_seal(aes_gcm(), key, nonce, plaintext, aad);
}

std::expected<Bytes, CryptoError> aes256gcm_open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  return aead_open(aes_gcm(), key, nonce, sealed, aad);
}

// Same layout, size rules and nonce rule as the AES pair, so only the cipher differs; data sealed
// with one cannot be opened with the other.
std::expected<Bytes, CryptoError> chacha20poly1305_seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  return aead_seal(chacha_poly(), key, nonce, plaintext, aad);
}

std::expected<Bytes, CryptoError> chacha20poly1305_open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  return aead_open(chacha_poly(), key, nonce, sealed, aad);
}

std::expected<X25519Key, CryptoError> x25519_public_key(ByteView private_key) {
  auto key = x25519_private(private_key);
  if (!key) return std::unexpected(key.error());
  X25519Key out{};
  // Holds the buffer size going in and the bytes written coming out, hence the comparison after
  // the call.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), out.data(), &len) != 1 || len != out.size())
    return std::unexpected(fail(CryptoError::Kind::Library, "X25519 public key failed"));
  return out;
}

// Both sides get the same secret, each from its own private key and the other's public key. The
// result is raw curve output, normally put through a key derivation such as hkdf_sha256 before use
// as a key.
std::expected<X25519Key, CryptoError> x25519(ByteView private_key, ByteView peer_public_key) {
  if (peer_public_key.size() != X25519_KEY_LEN)
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidInput, "X25519 public key must be 32 bytes"});
  auto key = x25519_private(private_key);
  if (!key) return std::unexpected(key.error());
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  if (!peer) return std::unexpected(fail(CryptoError::Kind::Library, "X25519 public key refused"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return std::unexpected(fail(CryptoError::Kind::Library, "X25519 init failed"));
  X25519Key out{};
  std::size_t len = out.size();
  const bool derived = EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
  // This failure is reported without fail, so the queue has to be emptied here.
  ERR_clear_error();
  // OpenSSL refuses an all-zero result itself; the test below keeps that guarantee explicit.
  static constexpr X25519Key kZero{};
  // A peer key of low order gives zero whatever the private key is, so the secret would be known
  // to anyone. A derivation that fails is reported with the same message.
  if (!derived || constant_time_equal(out, kZero)) {
    wipe(out);
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidInput, "X25519 shared secret is all zero"});
  }
  return out;
}

// Derives length bytes from a password. Salt, costs, lanes, length, secret and ad all affect the
// result, so each must be the same to reproduce it.
std::expected<Bytes, CryptoError> argon2id(ByteView password, ByteView salt, const Argon2Params& params,
                                           std::size_t length, ByteView secret, ByteView ad) {
  if (length > UINT32_MAX) return std::unexpected(CryptoError{CryptoError::Kind::InvalidInput, "output is too long"});
  Bytes out(length);
  // Zeroing leaves the allocator callbacks null, so libargon2 uses its own memory functions.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(length);
  // libargon2 takes the inputs as non-const pointers; without the clear flags it only reads them.
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = const_cast<std::uint8_t*>(secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = const_cast<std::uint8_t*>(ad.data());
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  ctx.t_cost = params.time_cost;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  // The number of threads affects only speed; lanes is what changes the output.
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // The context stores 32-bit lengths. Longer inputs are refused here, before the library reads
  // the shortened values set above.
  if (password.size() > UINT32_MAX || salt.size() > UINT32_MAX || secret.size() > UINT32_MAX || ad.size() > UINT32_MAX)
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidInput, "input is too long"});
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    wipe(out);
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidInput, argon2_reason(rc)});
  }
  return out;
}

// Answers false for wrong sizes, an unusable key and library failures as well as for a bad
// signature, so callers have a single refusal to handle.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != ED25519_PUBLIC_KEY_LEN || signature.size() != ED25519_SIGNATURE_LEN) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes the whole message in one call and no separate digest.
  const bool ok = key && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

// OPENSSL_cleanse is used because a plain memset on a buffer that is not read again may be
// optimised away.
void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// The time taken does not depend on where the contents differ, so it suits tags and secrets. A
// difference in length returns at once and can show in the timing.
bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestavion_base::crypto
