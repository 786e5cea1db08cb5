#include "kestavion_base/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace crypto = kestavion_base::crypto;

namespace {

crypto::Bytes hex(std::string_view text) {
  crypto::Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string to_hex(crypto::ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

TEST(Crypto, Sha256KnownAnswer) {
  EXPECT_EQ(to_hex(crypto::sha256(crypto::as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// RFC 5869 test cases 1 (with salt and info) and 3 (empty salt and info).
TEST(Crypto, HkdfRfc5869Vectors) {
  auto okm = crypto::hkdf_sha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), hex("000102030405060708090a0b0c"),
                                 hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(to_hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  auto okm3 = crypto::hkdf_sha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), {}, {}, 42);
  ASSERT_TRUE(okm3);
  EXPECT_EQ(to_hex(*okm3),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_FALSE(crypto::hkdf_sha256(hex("00"), {}, {}, 0));
  EXPECT_FALSE(crypto::hkdf_sha256(hex("00"), {}, {}, 255 * 32 + 1));
}

// NIST GCM test vector (gcmEncryptExtIV256, Count 0 with 128-bit plaintext).
TEST(Crypto, AesGcmKnownAnswerAndRoundTrip) {
  const auto key = hex("31bdadd96698c204aa9ce1448ea94ae1fb4a9a0b3c9d773b51bb1822666b8f22");
  const auto nonce = hex("0d18e06c7c725ac9e362e1ce");
  const auto pt = hex("2db5168e932556f8089a0622981d017d");
  auto sealed = crypto::aes256gcm_seal(key, nonce, pt);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(to_hex(*sealed), "fa4362189661d163fcd6a56d8bf0405a" "d636ac1bbedd5cc3ee727dc2ab4a9489");
  auto opened = crypto::aes256gcm_open(key, nonce, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, pt);

  auto empty = crypto::aes256gcm_seal(key, nonce, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), crypto::AES_GCM_TAG_LEN);
  EXPECT_TRUE(crypto::aes256gcm_open(key, nonce, *empty)->empty());
}

TEST(Crypto, AesGcmRefusesChangedDataWrongKeyAndBadSizes) {
  const auto key = hex("31bdadd96698c204aa9ce1448ea94ae1fb4a9a0b3c9d773b51bb1822666b8f22");
  const auto nonce = hex("0d18e06c7c725ac9e362e1ce");
  auto sealed = *crypto::aes256gcm_seal(key, nonce, crypto::as_bytes("persona list"), crypto::as_bytes("aad"));
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto changed = sealed;
    changed[i] ^= 0x01;
    auto r = crypto::aes256gcm_open(key, nonce, changed, crypto::as_bytes("aad"));
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().kind, crypto::CryptoError::Kind::AuthFailed);
  }
  auto wrong_key = key;
  wrong_key[0] ^= 1;
  EXPECT_EQ(crypto::aes256gcm_open(wrong_key, nonce, sealed, crypto::as_bytes("aad")).error().kind,
            crypto::CryptoError::Kind::AuthFailed);
  EXPECT_FALSE(crypto::aes256gcm_open(key, nonce, sealed));  // other aad
  EXPECT_EQ(crypto::aes256gcm_open(key, nonce, crypto::ByteView(sealed).first(15)).error().kind,
            crypto::CryptoError::Kind::AuthFailed);
  EXPECT_EQ(crypto::aes256gcm_seal(crypto::ByteView(key).first(16), nonce, {}).error().kind,
            crypto::CryptoError::Kind::InvalidInput);
  EXPECT_EQ(crypto::aes256gcm_seal(key, crypto::ByteView(nonce).first(8), {}).error().kind,
            crypto::CryptoError::Kind::InvalidInput);
}

TEST(Crypto, RandomBytesAndConstantTimeCompare) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(crypto::random_bytes(a));
  ASSERT_TRUE(crypto::random_bytes(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(crypto::constant_time_equal(a, a));
  EXPECT_FALSE(crypto::constant_time_equal(a, b));
  EXPECT_FALSE(crypto::constant_time_equal(crypto::ByteView(a).first(31), a));
  EXPECT_TRUE(crypto::constant_time_equal({}, {}));
}
