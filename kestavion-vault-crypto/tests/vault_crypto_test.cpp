/*
 * Exercises the vault cryptography through its public functions: recovery codes, key pairs, sealed
 * payloads, password wraps, data key wraps and their JSON records. Round trips show that the two
 * directions agree, fixed values made elsewhere pin the formats, and tables of altered inputs pin
 * the exact error texts. The helpers alter decoded bytes and encode them again, so those cases
 * fail on their content or length and not on Base64 decoding. The tests share only these helpers
 * and constants, and the one that replaces the random source does so in a child process.
 */
#include "kestavion_testing/error_text.hpp"
#include "kestavion_base/base64.hpp"
#include "kestavion_vault_crypto/key_records.hpp"
#include "kestavion_vault_crypto/vault_crypto.hpp"
#include "kestavion_vault_crypto/wire.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <unistd.h>
#include <string>

using namespace kestavion_vault_crypto;
namespace b64 = kestavion_base::base64;

using kestavion_testing::error_text;

namespace {

// Small costs keep the derivations fast; the server decides them in real use.
constexpr ArgonParams kFast{8, 1, 1};

std::string b64_of(const Bytes& bytes) { return b64::encode(bytes); }
// The decode result is dereferenced unchecked, so the text must be valid Base64.
Bytes unb64(std::string_view text) { return *b64::decode(text); }

// Fills all kKeyLen bytes with one value, which gives a repeatable key for fixed vectors and for
// wrong-key checks.
SecretKey key_of(std::uint8_t fill) { return *SecretKey::from(Bytes(kKeyLen, fill)); }

// Changes one byte in the middle of a Base64 value and encodes it again.
std::string flip(const std::string& text) {
  Bytes bytes = unb64(text);
  // XOR with 1 always yields a different byte. The value must decode to at least one byte; for a
  // 12-byte nonce the changed index is 6.
  bytes[bytes.size() / 2] ^= 0x01;
  return b64_of(bytes);
}

// Drops the last byte of a Base64 value.
std::string shorten(const std::string& text) {
  Bytes bytes = unb64(text);
  // Needs a non-empty value, as pop_back on an empty vector is undefined.
  bytes.pop_back();
  return b64_of(bytes);
}


}  // namespace

TEST(VaultCrypto, RecoveryCodeAndItsDisplayForm) {
  // The codes are random, so a single draw could miss a symbol outside the alphabet; twenty draws
  // make that less likely.
  for (int i = 0; i < 20; ++i) {
    const auto code = generate_recovery_code();
    ASSERT_EQ(code.size(), kRecoveryCodeLen);
    // The 32 permitted symbols are the digits and the capital letters without I, L, O and U.
    EXPECT_EQ(code.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << code;
    const auto shown = format_recovery_code(code);
    // 29 characters are six groups of four plus five dashes, which leaves 24 for the code itself.
    ASSERT_EQ(shown.size(), 29u);
    for (std::size_t pos : {4u, 9u, 14u, 19u, 24u}) EXPECT_EQ(shown[pos], '-') << shown;
  }
  EXPECT_NE(generate_recovery_code(), generate_recovery_code());
  EXPECT_EQ(format_recovery_code("ABCDEF"), "ABCD-EF");
  // A dash goes between groups only, so exactly four characters get none at the end.
  EXPECT_EQ(format_recovery_code("ABCD"), "ABCD");
  EXPECT_EQ(format_recovery_code(""), "");
  // In UTF-8 each of the four German letters takes two bytes, so counting bytes would put the
  // first dash after "äö".
  EXPECT_EQ(format_recovery_code("äöüßx"), "äöüß-x");  // characters, not bytes
}

TEST(VaultCrypto, KeyPairsAndPrivateKeySealing) {
  const auto pair = generate_key_pair();
  // The public key can be recomputed from the private key, so a stored private key is enough to
  // restore the pair.
  EXPECT_EQ(public_key_of(pair.private_key), pair.public_key);
  EXPECT_NE(generate_key_pair().public_key, pair.public_key);

  const auto master = random_secret_key();
  auto sealed = encrypt_with_key(pair.private_key.bytes(), master);
  ASSERT_TRUE(sealed);
  // 32 key bytes plus the 16-byte tag make 48 bytes, which is 64 Base64 characters; the 12-byte
  // nonce makes 16.
  EXPECT_EQ(sealed->ct.size(), 64u);
  EXPECT_EQ(sealed->iv.size(), 16u);
  auto opened = decrypt_with_key(*sealed, master);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*SecretKey::from(*opened), pair.private_key);

  // Checks in order: iv, ct, nonce size, tag.
  const std::pair<EncryptedPrivateKeyDto, std::string> cases[] = {
      {{sealed->ct, "not base64!"}, "invalid base64: Invalid symbol 32, offset 3."},
      {{"A", sealed->iv}, "invalid base64: Invalid input length: 1"},
      {{sealed->ct, shorten(sealed->iv)}, "invalid key length: expected 12, got 11"},
      {{flip(sealed->ct), sealed->iv}, "AES-GCM operation failed (auth-tag mismatch or wrong key)"},
      {{flip(sealed->iv), sealed->iv}, "AES-GCM operation failed (auth-tag mismatch or wrong key)"},
      {{sealed->ct, flip(sealed->iv)}, "AES-GCM operation failed (auth-tag mismatch or wrong key)"},
      {{"AAAA", sealed->iv}, "AES-GCM operation failed (auth-tag mismatch or wrong key)"},
  };
  // Two cases use a ciphertext too short to hold the 16-byte tag: "AAAA" decodes to 3 bytes and
  // the flipped nonce to 12. Both must report the same text as a failed tag check, not a length
  // error.
  for (const auto& [dto, text] : cases) {
    // The right key is used throughout, so a refusal can only come from the altered record.
    auto r = decrypt_with_key(dto, master);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(error_text(r), text);
  }
  EXPECT_EQ(error_text(decrypt_with_key(*sealed, key_of(1))), "AES-GCM operation failed (auth-tag mismatch or wrong key)");
}

TEST(VaultCrypto, SealedPayloads) {
  const auto dk = random_secret_key();
  auto empty = seal_vault_payload({}, dk);
  ASSERT_TRUE(empty);
  EXPECT_EQ(unb64(*empty).size(), 28u);  // nonce and tag
  // An empty payload is a successful result with no bytes, distinct from an error.
  EXPECT_TRUE(open_vault_payload(*empty, dk)->empty());

  const std::string doc = R"({"schema_version":1,"entries":[]})";
  auto sealed = seal_vault_payload(as_bytes(doc), dk);
  ASSERT_TRUE(sealed);
  EXPECT_NE(*sealed, *seal_vault_payload(as_bytes(doc), dk));  // a fresh nonce each time
  auto opened = open_vault_payload(*sealed, dk);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), doc);

  // Made by an independent implementation: nonce 0x44 * 12, data key 0x77 * 32.
  auto foreign = open_vault_payload("REREREREREREREREal32VN5QVdtAOkaCc0ugFleOhESy2Wtj+W1yXSyS+zhzP03Rt94DAzQ3KlXEXns4Xg==", key_of(0x77));
  // A round trip would still pass if sealing and opening changed together. This fixed value pins
  // the layout: 12 nonce bytes, then the ciphertext, then the tag.
  ASSERT_TRUE(foreign);
  EXPECT_EQ(std::string(foreign->begin(), foreign->end()), doc);

  // Eleven bytes cannot fill the nonce and are refused by length. Twelve fill it but leave no tag,
  // so that case reports a failed authentication. The newline is refused at the offset just past
  // the valid text: 12 + 33 + 16 = 61 sealed bytes take 84 characters, so offset 84. Whitespace is
  // not skipped.
  const std::pair<std::string, std::string> cases[] = {
      {b64_of(Bytes(11, 1)), "invalid key length: expected 12, got 11"},
      {b64_of(Bytes(12, 1)), "AES-GCM operation failed (auth-tag mismatch or wrong key)"},
      {flip(*sealed), "AES-GCM operation failed (auth-tag mismatch or wrong key)"},
      {shorten(*sealed), "AES-GCM operation failed (auth-tag mismatch or wrong key)"},
      {*sealed + "\n", "invalid base64: Invalid symbol 10, offset " + std::to_string(sealed->size()) + "."},
  };
  for (const auto& [text, expected] : cases) {
    auto r = open_vault_payload(text, dk);
    ASSERT_FALSE(r) << expected;
    EXPECT_EQ(error_text(r), expected);
  }
  EXPECT_EQ(error_text(open_vault_payload(*sealed, key_of(9))), "AES-GCM operation failed (auth-tag mismatch or wrong key)");
  EXPECT_EQ(error_text(open_vault_payload("%%%%", dk)), "invalid base64: Invalid symbol 37, offset 0.");
}

TEST(VaultCrypto, PasswordWrapRoundTripWithSetupCosts) {
  const auto master = random_secret_key();
  // The same secret and password are wrapped twice, so any difference between the results must
  // come from fresh random values.
  auto a = wrap_secret_with_password(master, as_bytes("geheim"), kSetupArgonParams);
  auto b = wrap_secret_with_password(master, as_bytes("geheim"), kSetupArgonParams);
  ASSERT_TRUE(a && b);
  // The costs travel inside the wrap, which is why unwrapping below takes nothing but the wrap and
  // the password.
  EXPECT_EQ(a->argon_params, (ArgonParams{19456, 2, 1}));
  // A 16-byte salt takes 24 Base64 characters, padding included.
  EXPECT_EQ(a->salt.size(), 24u);
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(a->iv, b->iv);
  EXPECT_NE(a->ct, b->ct);
  EXPECT_EQ(*unwrap_secret_with_password(*a, as_bytes("geheim")), master);
  EXPECT_EQ(*unwrap_secret_with_password(*b, as_bytes("geheim")), master);
  // An empty password is allowed.
  auto empty = wrap_secret_with_password(master, {}, kFast);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*unwrap_secret_with_password(*empty, {}), master);
}

// Made by an independent implementation: Argon2id(8 KiB, 1 pass, 1 lane) over "pässwort".
TEST(VaultCrypto, UnwrapsForeignPasswordWrap) {
  const WrappedSecret foreign{"jDMCcUucuIg/qYSnEGRXN06VMGPVFMo0BDXVSyioMsCXX246Wkt+B0frGJ+0amdN", "MzMzMzMzMzMzMzMz",
                              "IiIiIiIiIiIiIiIiIiIiIg==", {8, 1, 1}};
  // The password counts byte for byte: saving this literal in another encoding, or with a
  // decomposed umlaut, would derive a different key and the unwrap would fail.
  auto master = unwrap_secret_with_password(foreign, as_bytes("pässwort"));
  ASSERT_TRUE(master) << master.error().display();
  EXPECT_EQ(*master, key_of(0x5a));
}

// Every field changed, cut or malformed, the wrong password and hostile costs: each refusal with
// its text.
TEST(VaultCrypto, PasswordWrapTamperTable) {
  const auto master = random_secret_key();
  // The low costs matter here because many of the cases below run a full derivation.
  const auto good = *wrap_secret_with_password(master, as_bytes("richtig"), kFast);
  const std::string aes = "AES-GCM operation failed (auth-tag mismatch or wrong key)";
  // The name identifies a failing row, the function alters one wrap in place, and the text is the
  // complete expected message.
  struct Case {
    const char* name;
    std::function<void(WrappedSecret&)> change;
    std::string text;
  };
  // Valid but different costs derive another key and so fail at the tag; costs out of range are
  // refused by Argon2's own message. Memory is in KiB and needs 8 per lane: {16, 1, 2} just meets
  // that, while {16, 2, 4} would need 32. 1048577 is one KiB above 1 GiB. The row with 65 lanes
  // has ample memory (520 would do), so only the lane limit can refuse it. The row with 2^24 lanes
  // breaks both rules and must report the lanes.
  const Case cases[] = {
      {"ct flipped", [](WrappedSecret& w) { w.ct = flip(w.ct); }, aes},
      {"ct cut", [](WrappedSecret& w) { w.ct = shorten(w.ct); }, aes},
      {"iv flipped", [](WrappedSecret& w) { w.iv = flip(w.iv); }, aes},
      {"salt flipped", [](WrappedSecret& w) { w.salt = flip(w.salt); }, aes},
      {"other time cost", [](WrappedSecret& w) { w.argon_params.time_cost = 2; }, aes},
      {"other lanes", [](WrappedSecret& w) { w.argon_params = {16, 1, 2}; }, aes},
      {"iv of 11 bytes", [](WrappedSecret& w) { w.iv = shorten(w.iv); }, "invalid key length: expected 12, got 11"},
      {"iv not Base64", [](WrappedSecret& w) { w.iv = "MzMz MzMz"; }, "invalid base64: Invalid symbol 32, offset 4."},
      {"salt unpadded", [](WrappedSecret& w) { w.salt = w.salt.substr(0, 22); }, "invalid base64: Invalid padding"},
      {"ct with a line break", [](WrappedSecret& w) { w.ct.insert(8, "\n"); }, "invalid base64: Invalid symbol 10, offset 8."},
      {"salt of 7 bytes", [](WrappedSecret& w) { w.salt = b64_of(Bytes(7, 1)); }, "argon2 failed: salt is too short"},
      {"memory 7", [](WrappedSecret& w) { w.argon_params = {7, 2, 1}; }, "argon2 failed: memory cost is too small"},
      {"memory below 8 per lane", [](WrappedSecret& w) { w.argon_params = {16, 2, 4}; }, "argon2 failed: memory cost is too small"},
      {"time 0", [](WrappedSecret& w) { w.argon_params = {8, 0, 1}; }, "argon2 failed: time cost is too small"},
      {"lanes 0", [](WrappedSecret& w) { w.argon_params = {8, 2, 0}; }, "argon2 failed: not enough threads"},
      {"lanes 2^24", [](WrappedSecret& w) { w.argon_params = {19456, 2, 16777216}; }, "argon2 failed: too many threads"},
      {"memory above 1 GiB", [](WrappedSecret& w) { w.argon_params = {1048577, 1, 1}; }, "argon2 failed: memory cost is too large"},
      {"memory at u32 max", [](WrappedSecret& w) { w.argon_params = {4294967295u, 1, 1}; }, "argon2 failed: memory cost is too large"},
      {"time above 64", [](WrappedSecret& w) { w.argon_params = {8, 65, 1}; }, "argon2 failed: time cost is too large"},
      {"lanes above 64", [](WrappedSecret& w) { w.argon_params = {65536, 1, 65}; }, "argon2 failed: too many threads"},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh copy, so changes do not add up across rows.
    WrappedSecret w = good;
    c.change(w);
    auto r = unwrap_secret_with_password(w, as_bytes("richtig"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(error_text(r), c.text) << c.name;
  }
  EXPECT_EQ(error_text(unwrap_secret_with_password(good, as_bytes("falsch"))), aes);
  EXPECT_EQ(error_text(unwrap_secret_with_password(good, as_bytes("richtig "))), aes);  // nothing is trimmed

  // A wrap that opens to 31 bytes.
  const Bytes salt(16, 3);
  // Built by hand from the two lower steps, with the salt and costs that the record then carries.
  // The tag therefore verifies, and only the length check on the decrypted secret can refuse it.
  auto wrap_key = derive_password_key(as_bytes("richtig"), salt, kFast);
  auto short_ct = encrypt_with_key(Bytes(31, 7), *wrap_key);
  const WrappedSecret shorter{short_ct->ct, short_ct->iv, b64_of(salt), kFast};
  EXPECT_EQ(error_text(unwrap_secret_with_password(shorter, as_bytes("richtig"))), "invalid key length: expected 32, got 31");
}

TEST(VaultCrypto, DataKeyWrapRoundTripAndForeignWrap) {
  const auto account = generate_key_pair();
  const auto dek = random_secret_key();
  auto wrapped = wrap_dek_for_public_key(dek, account.public_key);
  ASSERT_TRUE(wrapped);
  // 32 key bytes plus a 16-byte tag encode to 64 characters, and the 32-byte ephemeral public key
  // to 44.
  EXPECT_EQ(wrapped->ct.size(), 64u);
  EXPECT_EQ(wrapped->ephemeral_pub_key.size(), 44u);
  EXPECT_EQ(*unwrap_dek_with_private_key(*wrapped, account.private_key), dek);
  // Each wrap makes its own ephemeral key pair, so two wraps of one data key for one account
  // differ.
  EXPECT_NE(wrapped->ephemeral_pub_key, wrap_dek_for_public_key(dek, account.public_key)->ephemeral_pub_key);

  // Made by an independent implementation: account private key 01..20 (unclamped), ephemeral key
  // 40..5f, nonce 0x11 * 12, data key 0xd0 * 32, HKDF-SHA256 without salt, info "kestavion-key-seal".
  Bytes account_bytes;
  for (int i = 1; i <= 32; ++i) account_bytes.push_back(static_cast<std::uint8_t>(i));
  const auto foreign_account = *SecretKey::from(account_bytes);
  // The first key byte, 0x01, has a low bit that clamping would clear, so this shows that
  // public_key_of accepts an unclamped key and still gives the expected result.
  EXPECT_EQ(b64::encode(public_key_of(foreign_account)), "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9/AsrhtHHw=");
  const WrappedDek foreign{"YWwM736LqFseb/puPd0TpRCzt5pFSUKd4zG400Oopky9W39xgathQX3nmZbVBdGa", "ERERERERERERERER",
                           "eaYx7t4b+cmPEgMs3q3Q56B5OY/HhriMyEbsia+FpRo="};
  // Pins the whole key derivation: changing the info string, adding a salt or swapping the hash
  // would keep the round trip above working but break this, along with wraps already stored.
  auto opened = unwrap_dek_with_private_key(foreign, foreign_account);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(*opened, key_of(0xd0));
}

TEST(VaultCrypto, DataKeyWrapTamperTable) {
  const auto account = generate_key_pair();
  const auto good = *wrap_dek_for_public_key(random_secret_key(), account.public_key);
  const std::string chacha = "ChaCha20-Poly1305 operation failed (auth-tag mismatch or wrong key)";
  // Kept as a named local because one row's lambda captures it by reference; it must outlive the
  // loop over the cases.
  const std::string zero_point = b64_of(Bytes(32, 0));
  struct Case {
    const char* name;
    std::function<void(WrappedDek&)> change;
    std::string text;
  };
  // Two rows also spoil a later field to pin the order of checks. With a 33-byte ephemeral key the
  // nonce is "?", and with an 11-byte nonce the ciphertext is "?", yet the earlier field's error
  // must be the one reported. Cutting 3 characters from the 64 of the ciphertext leaves 61, a
  // length Base64 cannot have (61 mod 4 is 1).
  const Case cases[] = {
      {"ct flipped", [](WrappedDek& w) { w.ct = flip(w.ct); }, chacha},
      {"ct cut to 15 bytes", [](WrappedDek& w) { w.ct = b64_of(Bytes(15, 0)); }, chacha},
      {"iv flipped", [](WrappedDek& w) { w.iv = flip(w.iv); }, chacha},
      {"ephemeral key flipped", [](WrappedDek& w) { w.ephemeral_pub_key = flip(w.ephemeral_pub_key); }, chacha},
      {"ephemeral key of small order", [&](WrappedDek& w) { w.ephemeral_pub_key = zero_point; }, chacha},
      {"ephemeral key of 33 bytes", [](WrappedDek& w) { w.ephemeral_pub_key = b64_of(Bytes(33, 9)); w.iv = "?"; },
       "invalid key length: expected 32, got 33"},
      {"ephemeral key not Base64", [](WrappedDek& w) { w.ephemeral_pub_key = "abc"; }, "invalid base64: Invalid padding"},
      {"iv of 11 bytes", [](WrappedDek& w) { w.iv = shorten(w.iv); w.ct = "?"; }, "invalid key length: expected 12, got 11"},
      {"iv not Base64", [](WrappedDek& w) { w.iv = "-"; }, "invalid base64: Invalid symbol 45, offset 0."},
      {"ct not Base64", [](WrappedDek& w) { w.ct = w.ct.substr(3); }, "invalid base64: Invalid input length: 61"},
  };
  for (const auto& c : cases) {
    WrappedDek w = good;
    c.change(w);
    // The small-order key must give the same text as a failed tag, so the caller cannot tell the
    // two apart by message.
    auto r = unwrap_dek_with_private_key(w, account.private_key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(error_text(r), c.text) << c.name;
  }
  // Another account's vault.
  EXPECT_EQ(error_text(unwrap_dek_with_private_key(good, generate_key_pair().private_key)), chacha);
  // Wrapping to a key of small order would give an all-zero secret.
  EXPECT_EQ(error_text(wrap_dek_for_public_key(random_secret_key(), Bytes(32, 0))), chacha);
}

TEST(VaultCrypto, KeyRecordsJson) {
  const WrappedSecret ws{"Y3Q=", "aXY=", "c2FsdA==", {19456, 2, 1}};
  // Compares the serialized text, so field names, their order and the nesting of the costs are all
  // fixed here.
  EXPECT_EQ(to_json(ws).dump(),
            R"({"ct":"Y3Q=","iv":"aXY=","salt":"c2FsdA==","argonParams":{"memoryCost":19456,"timeCost":2,"parallelism":1}})");
  EXPECT_EQ(to_json(WrappedDek{"a", "b", "c"}).dump(), R"({"ct":"a","iv":"b","ephemeralPubKey":"c"})");
  EXPECT_EQ(to_json(EncryptedPrivateKeyDto{"a", "b"}).dump(), R"({"ct":"a","iv":"b"})");

  // Pairs the parser with one record reader, so that the checks below cover text to struct in one
  // step.
  const auto read_ws = [](std::string_view text) { return wire::parse(text, read_wrapped_secret); };
  const auto read_dek = [](std::string_view text) { return wire::parse(text, read_wrapped_dek); };
  // Any order, unknown keys skipped, the array form.
  EXPECT_EQ(*read_ws(R"({"argonParams":{"parallelism":1,"timeCost":2,"memoryCost":19456,"x":0},"salt":"c2FsdA==","extra":[1],"iv":"aXY=","ct":"Y3Q="})"), ws);
  // In the array form position replaces the names: ct, iv, salt, then memory, time and
  // parallelism.
  EXPECT_EQ(*read_ws(R"(["Y3Q=","aXY=","c2FsdA==",[19456,2,1]])"), ws);
  // "a" is not valid Base64, yet it is read: the reader checks only the JSON shape, and bad
  // encoding surfaces when the record is unwrapped.
  EXPECT_EQ(*read_dek(R"({"ct":"a","iv":"b","ephemeralPubKey":"c","kdf":"x"})"), (WrappedDek{"a", "b", "c"}));

  // Columns count from 1 and point at the last character of what was refused. The repeated `iv`
  // key ends at column 23, while a missing field is only known at the closing brace, column 32.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"ct":"a","ephemeralPubKey":"c"})", "missing field `iv` at line 1 column 32"},
      {R"({"ct":"a","iv":"b","iv":"b","ephemeralPubKey":"c"})", "duplicate field `iv` at line 1 column 23"},
      {R"({"ct":"a","iv":5,"ephemeralPubKey":"c"})", "invalid type: integer `5`, expected a string at line 1 column 16"},
      {R"(["a","b"])", "invalid length 2, expected struct WrappedDek with 3 elements at line 1 column 9"},
      {R"("x")", "invalid type: string \"x\", expected struct WrappedDek at line 1 column 3"},
  };
  for (const auto& [text, message] : refused) {
    auto r = read_dek(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(error_text(r), message);
  }
  // 4294967296 is one more than a u32 can hold and must be refused, not wrapped to 0. Column 68 is
  // its last digit.
  EXPECT_EQ(error_text(read_ws(
                R"({"ct":"a","iv":"b","salt":"c","argonParams":{"memoryCost":4294967296,"timeCost":2,"parallelism":1}})")),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 68");
}

TEST(VaultCryptoDeathTest, FailingRandomSourceEndsTheProcess) {
  // This style runs the test binary anew for the child instead of continuing from a bare fork,
  // which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's standard error only. Descriptor 1 is therefore made
  // a copy of descriptor 2, so that a log line written to standard output is seen too. The child
  // must die by SIGABRT; returning from generate_recovery_code would fail the test.
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the log line goes to standard output
        set_random_source_for_tests([](std::span<std::uint8_t>) { return false; });
        (void)generate_recovery_code();
      },
      testing::KilledBySignal(SIGABRT), "random source failed");
}
