#include "kestavion_base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>

namespace kestavion_base::crypto {
namespace {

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

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::expected<void, CryptoError> check_key_nonce(ByteView key, ByteView nonce) {
  if (key.size() != AES_GCM_KEY_LEN) return std::unexpected(CryptoError{CryptoError::Kind::InvalidInput, "AES-256-GCM key must be 32 bytes"});
  if (nonce.size() != AES_GCM_NONCE_LEN) return std::unexpected(CryptoError{CryptoError::Kind::InvalidInput, "AES-256-GCM nonce must be 12 bytes"});
  return {};
}

int as_int_len(std::size_t n) { return static_cast<int>(n); }

}  // namespace

std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), as_int_len(out.size())) != 1) return std::unexpected(fail(CryptoError::Kind::Random, "random source failed"));
  return {};
}

std::array<std::uint8_t, 32> sha256(ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::expected<Bytes, CryptoError> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  if (length == 0 || length > 255 * 32) return std::unexpected(CryptoError{CryptoError::Kind::InvalidInput, "HKDF output length out of range"});
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) return std::unexpected(fail(CryptoError::Kind::Library, "HKDF unavailable"));
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) return std::unexpected(fail(CryptoError::Kind::Library, "HKDF context"));
  char digest[] = "SHA256";
  // OpenSSL takes the buffers as non-const void*; it only reads them.
  auto* key_ptr = const_cast<std::uint8_t*>(ikm.data());
  auto* salt_ptr = const_cast<std::uint8_t*>(salt.data());
  auto* info_ptr = const_cast<std::uint8_t*>(info.data());
  static std::uint8_t empty = 0;
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string("digest", digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string("key", ikm.empty() ? &empty : key_ptr, ikm.size());
  if (!salt.empty()) params[n++] = OSSL_PARAM_construct_octet_string("salt", salt_ptr, salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string("info", info.empty() ? &empty : info_ptr, info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    return std::unexpected(fail(CryptoError::Kind::Library, "HKDF derivation failed"));
  return out;
}

std::expected<Bytes, CryptoError> aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  if (auto ok = check_key_nonce(key, nonce); !ok) return std::unexpected(ok.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, as_int_len(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return std::unexpected(fail(CryptoError::Kind::Library, "AES-256-GCM init failed"));
  int len = 0;
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), as_int_len(aad.size())) != 1)
    return std::unexpected(fail(CryptoError::Kind::Library, "AES-256-GCM aad failed"));
  Bytes out(plaintext.size() + AES_GCM_TAG_LEN);
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), as_int_len(plaintext.size())) != 1)
      return std::unexpected(fail(CryptoError::Kind::Library, "AES-256-GCM encryption failed"));
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1)
    return std::unexpected(fail(CryptoError::Kind::Library, "AES-256-GCM encryption failed"));
  written += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, AES_GCM_TAG_LEN, out.data() + written) != 1)
    return std::unexpected(fail(CryptoError::Kind::Library, "AES-256-GCM tag failed"));
  out.resize(static_cast<std::size_t>(written) + AES_GCM_TAG_LEN);
  return out;
}

std::expected<Bytes, CryptoError> aes256gcm_open(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  if (auto ok = check_key_nonce(key, nonce); !ok) return std::unexpected(ok.error());
  if (sealed.size() < AES_GCM_TAG_LEN)
    return std::unexpected(CryptoError{CryptoError::Kind::AuthFailed, "AES-256-GCM data shorter than its tag"});
  const std::size_t body = sealed.size() - AES_GCM_TAG_LEN;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, as_int_len(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return std::unexpected(fail(CryptoError::Kind::Library, "AES-256-GCM init failed"));
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), as_int_len(aad.size())) != 1)
    return std::unexpected(fail(CryptoError::Kind::Library, "AES-256-GCM aad failed"));
  Bytes out(body + AES_GCM_TAG_LEN);
  int written = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), as_int_len(body)) != 1)
      return std::unexpected(fail(CryptoError::Kind::Library, "AES-256-GCM decryption failed"));
    written = len;
  }
  std::array<std::uint8_t, AES_GCM_TAG_LEN> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, AES_GCM_TAG_LEN, tag.data()) != 1)
    return std::unexpected(fail(CryptoError::Kind::Library, "AES-256-GCM tag failed"));
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) {
    ERR_clear_error();
    return std::unexpected(CryptoError{CryptoError::Kind::AuthFailed, "AES-256-GCM authentication failed"});
  }
  written += len;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestavion_base::crypto
