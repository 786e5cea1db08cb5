/*
 * Checks the crypto wrappers against published test vectors and against inputs they have to
 * refuse. Constants are written as hex text, turned into bytes by one helper and compared as text
 * again through the other, so a failing test prints readable digests. The sealing tests go round
 * trip and then change bytes, keys, associated data or sizes to see the error kind. Changed data
 * has to end as AuthFailed, while keys and nonces of the wrong size end as InvalidInput.
 */
#include "kestavion_base/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace crypto = kestavion_base::crypto;

namespace {

// Reads two digits per byte, so "0b0c" gives 0x0B and 0x0C. A last single digit is dropped without
// notice, so a constant needs an even number of digits.
crypto::Bytes hex(std::string_view text) {
  crypto::Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// Writes the high half of each byte first, in lower case: 0xBA gives 11 and 10, thus "ba".
// Expected values must be lower case too, since the texts are compared exactly.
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
  // The 42 bytes asked for are more than one SHA-256 block of 32, so the result takes in a second
  // expansion block that is cut after 10 bytes.
  auto okm = crypto::hkdf_sha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), hex("000102030405060708090a0b0c"),
                                 hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(to_hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  auto okm3 = crypto::hkdf_sha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), {}, {}, 42);
  ASSERT_TRUE(okm3);
  EXPECT_EQ(to_hex(*okm3),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // Both ends of the length range: nothing at all, and 8161 bytes, one more than the 255 blocks of
  // 32 bytes that HKDF can produce.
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
  // The sealed form is the ciphertext followed by the tag. The first literal is the 16-byte
  // ciphertext, as long as the plaintext, and the second is the 16-byte tag.
  EXPECT_EQ(to_hex(*sealed), "fa4362189661d163fcd6a56d8bf0405a" "d636ac1bbedd5cc3ee727dc2ab4a9489");
  auto opened = crypto::aes256gcm_open(key, nonce, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, pt);

  // An empty plaintext still gets a tag, so the sealed form is the tag alone. Opening it succeeds
  // with an empty result, which is different from a failure.
  auto empty = crypto::aes256gcm_seal(key, nonce, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), crypto::AES_GCM_TAG_LEN);
  EXPECT_TRUE(crypto::aes256gcm_open(key, nonce, *empty)->empty());
}

TEST(Crypto, AesGcmRefusesChangedDataWrongKeyAndBadSizes) {
  const auto key = hex("31bdadd96698c204aa9ce1448ea94ae1fb4a9a0b3c9d773b51bb1822666b8f22");
  const auto nonce = hex("0d18e06c7c725ac9e362e1ce");
  auto sealed = *crypto::aes256gcm_seal(key, nonce, crypto::as_bytes("persona list"), crypto::as_bytes("aad"));
  // Covers all 28 bytes, the 12 of the ciphertext and the 16 of the tag, with one bit flipped in a
  // fresh copy each time.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto changed = sealed;
    changed[i] ^= 0x01;
    auto r = crypto::aes256gcm_open(key, nonce, changed, crypto::as_bytes("aad"));
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().kind, crypto::CryptoError::Kind::AuthFailed);
  }
  // Changes a copy, because the checks below still need the right key to show that their own
  // change causes the refusal.
  auto wrong_key = key;
  wrong_key[0] ^= 1;
  EXPECT_EQ(crypto::aes256gcm_open(wrong_key, nonce, sealed, crypto::as_bytes("aad")).error().kind,
            crypto::CryptoError::Kind::AuthFailed);
  EXPECT_FALSE(crypto::aes256gcm_open(key, nonce, sealed));  // other aad
  // Fifteen bytes cannot even hold a tag. This is reported like forged data, not as an input of
  // the wrong size.
  EXPECT_EQ(crypto::aes256gcm_open(key, nonce, crypto::ByteView(sealed).first(15)).error().kind,
            crypto::CryptoError::Kind::AuthFailed);
  // A 16-byte key would suit AES-128, but this function takes only the 32 bytes of AES-256.
  EXPECT_EQ(crypto::aes256gcm_seal(crypto::ByteView(key).first(16), nonce, {}).error().kind,
            crypto::CryptoError::Kind::InvalidInput);
  // The nonce is cut from 12 bytes to 8.
  EXPECT_EQ(crypto::aes256gcm_seal(key, crypto::ByteView(nonce).first(8), {}).error().kind,
            crypto::CryptoError::Kind::InvalidInput);
}

TEST(Crypto, RandomBytesAndConstantTimeCompare) {
  // Both arrays start as zeros, so the inequality below would fail if random_bytes reported
  // success without writing anything.
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(crypto::random_bytes(a));
  ASSERT_TRUE(crypto::random_bytes(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(crypto::constant_time_equal(a, a));
  EXPECT_FALSE(crypto::constant_time_equal(a, b));
  // The shared 31 bytes are equal, so only the differing length can make this false.
  EXPECT_FALSE(crypto::constant_time_equal(crypto::ByteView(a).first(31), a));
  EXPECT_TRUE(crypto::constant_time_equal({}, {}));
}

// RFC 8439 section 2.8.2: the AEAD construction with associated data.
TEST(Crypto, ChaCha20Poly1305Rfc8439Vector) {
  // Builds the 32 key bytes 0x80 to 0x9F in order.
  crypto::Bytes key;
  for (int i = 0x80; i < 0xA0; ++i) key.push_back(static_cast<std::uint8_t>(i));
  const auto nonce = hex("070000004041424344454647");
  const auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  auto sealed = crypto::chacha20poly1305_seal(key, nonce, crypto::as_bytes(pt), aad);
  ASSERT_TRUE(sealed);
  // The last literal is the 16-byte tag; the ones before it are the ciphertext, 114 bytes like the
  // plaintext.
  EXPECT_EQ(to_hex(*sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
            "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  auto opened = crypto::chacha20poly1305_open(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), pt);

  // Samples every seventh of the 130 bytes. Positions 119 and 126 fall into the tag, which starts
  // at 114, so both parts are covered.
  for (std::size_t i = 0; i < sealed->size(); i += 7) {
    auto changed = *sealed;
    changed[i] ^= 0x80;
    EXPECT_EQ(crypto::chacha20poly1305_open(key, nonce, changed, aad).error().kind, crypto::CryptoError::Kind::AuthFailed)
        << "byte " << i;
  }
  EXPECT_EQ(crypto::chacha20poly1305_open(key, nonce, crypto::ByteView(*sealed).first(15), aad).error().kind,
            crypto::CryptoError::Kind::AuthFailed);
  EXPECT_EQ(crypto::chacha20poly1305_seal(crypto::ByteView(key).first(31), nonce, {}).error().kind,
            crypto::CryptoError::Kind::InvalidInput);
  // Sealed without associated data, so it has to be opened without any as well; passing aad here
  // would fail the authentication.
  auto empty = crypto::chacha20poly1305_seal(key, nonce, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), crypto::CHACHA20_POLY1305_TAG_LEN);
  EXPECT_TRUE(crypto::chacha20poly1305_open(key, nonce, *empty)->empty());
}

// RFC 7748 sections 5.2 (one scalar multiplication) and 6.1 (the key exchange).
TEST(Crypto, X25519Rfc7748Vectors) {
  // The scalar comes first, the peer's coordinate second. The scalar's first byte 0xA5 has low
  // bits set that X25519 clears before multiplying, so the vector matches only if that step is
  // done.
  auto product = crypto::x25519(hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                                hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(product);
  EXPECT_EQ(to_hex(*product), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  const auto alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = crypto::x25519_public_key(alice);
  auto bob_pub = crypto::x25519_public_key(bob);
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(to_hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key, and both must arrive at
  // the same secret.
  EXPECT_EQ(to_hex(*crypto::x25519(alice, *bob_pub)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(to_hex(*crypto::x25519(bob, *alice_pub)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

// Small-order peer keys give an all-zero secret, which is refused; wrong sizes too.
TEST(Crypto, X25519RefusesZeroSecretAndBadSizes) {
  const auto priv = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  for (const char* small_order : {"0000000000000000000000000000000000000000000000000000000000000000",
                                  "0100000000000000000000000000000000000000000000000000000000000000",
                                  "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    // These keys have the right length, so the refusal comes from the computed secret and not from
    // a size check.
    auto r = crypto::x25519(priv, hex(small_order));
    ASSERT_FALSE(r) << small_order;
    EXPECT_EQ(r.error().kind, crypto::CryptoError::Kind::InvalidInput);
  }
  // One byte too few is refused in either argument. The private key also serves as the peer key
  // here, as only the lengths matter.
  EXPECT_FALSE(crypto::x25519(crypto::ByteView(priv).first(31), priv));
  EXPECT_FALSE(crypto::x25519(priv, crypto::ByteView(priv).first(31)));
  EXPECT_FALSE(crypto::x25519_public_key(crypto::ByteView(priv).first(31)));
}

// RFC 9106 section 5.3 (Argon2id with secret and associated data, four lanes), and the
// parameter refusals in their lower-case wording.
TEST(Crypto, Argon2idRfc9106VectorAndRefusals) {
  // The parentheses mean count and value, so the password is 32 bytes of 0x01; braces would make a
  // list of two bytes.
  const crypto::Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  // Argon2 needs at least 8 KiB per lane, so 32 KiB is the least that four lanes accept.
  auto tag = crypto::argon2id(password, salt, {.memory_kib = 32, .time_cost = 3, .lanes = 4}, 32, secret, ad);
  ASSERT_TRUE(tag) << tag.error().message;
  EXPECT_EQ(to_hex(*tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");

  // Parameters are memory in KiB, time cost and lanes, in that order. Each row breaks one rule: 16
  // KiB is too little for four lanes, which need 32, though it would do for one.
  const struct {
    crypto::Argon2Params params;
    std::size_t salt_len;
    const char* text;
  } cases[] = {
      {{7, 1, 1}, 16, "memory cost is too small"},
      {{16, 1, 4}, 16, "memory cost is too small"},
      {{8, 0, 1}, 16, "time cost is too small"},
      {{8, 1, 0}, 16, "not enough threads"},
      {{8, 1, 1}, 7, "salt is too short"},
  };
  for (const auto& c : cases) {
    auto r = crypto::argon2id(password, crypto::Bytes(c.salt_len, 2), c.params, 32);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, crypto::CryptoError::Kind::InvalidInput);
    // The message is compared as well, because the kind is the same for every row and would not
    // show which check refused the input.
    EXPECT_EQ(r.error().message, c.text);
  }
  // An empty password is a password like any other.
  EXPECT_TRUE(crypto::argon2id({}, salt, {8, 1, 1}, 32));
}

// RFC 7693 appendix A ("abc"); pieces give the same digest as the whole, and finish starts over.
TEST(Crypto, Blake2b512KnownAnswerInPieces) {
  const std::string expected =
      "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
      "18d38aa8dbf1925ab92386edd4009923";
  EXPECT_EQ(to_hex(crypto::blake2b_512(crypto::as_bytes("abc"))), expected);
  crypto::Blake2b512 h;
  h.update(crypto::as_bytes("a"));
  // An empty piece must leave the state as it is, so "a", nothing and "bc" still hash as "abc".
  h.update({});
  h.update(crypto::as_bytes("bc"));
  EXPECT_EQ(to_hex(h.finish()), expected);
  // Uses the same object again. If finish left the old state behind, this digest would differ from
  // the expected one.
  h.update(crypto::as_bytes("abc"));
  EXPECT_EQ(to_hex(h.finish()), expected);
}

// RFC 8032 section 7.1, tests 1 and 2; any changed byte, and wrong sizes, fail.
TEST(Crypto, Ed25519VerifiesRfc8032VectorsAndRefusesChanges) {
  const auto pk1 = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto sig1 = hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
      "be24655141438e7a100b");
  const auto pk2 = hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const auto sig2 = hex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb430"
      "2aeeb00d291612bb0c00");
  const auto msg2 = hex("72");
  // The first vector signs an empty message, so an empty view has to verify like any other input.
  EXPECT_TRUE(crypto::ed25519_verify(pk1, {}, sig1));
  EXPECT_TRUE(crypto::ed25519_verify(pk2, msg2, sig2));

  EXPECT_FALSE(crypto::ed25519_verify(pk1, msg2, sig1));  // another message
  EXPECT_FALSE(crypto::ed25519_verify(pk2, {}, sig1));    // another key
  auto bent = sig2;
  // Byte 10 lies in the first half of the 64-byte signature, the encoded point; the second half
  // stays as it was.
  bent[10] ^= 0x01;
  EXPECT_FALSE(crypto::ed25519_verify(pk2, msg2, bent));
  // Sizes one byte short, 31 for the key and 63 for the signature, must give false as a bad
  // signature does.
  EXPECT_FALSE(crypto::ed25519_verify(crypto::ByteView(pk2).first(31), msg2, sig2));
  EXPECT_FALSE(crypto::ed25519_verify(pk2, msg2, crypto::ByteView(sig2).first(63)));
}
