// The public verifier of update signatures against key pairs and signatures that Debian's
// minisign makes at test time.
#include "kestavion_shell/minisign.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kestavion_base/base64.hpp"
#include "kestavion_testing/minisign_keys.hpp"
#include "kestavion_testing/temp_dir.hpp"

using namespace kestavion_shell;
using Kind = minisign::Error::Kind;

namespace {

// Members are built in declaration order, and that order matters: the folder must exist before the
// two keys are made in it, and the package and the release key must be ready before the signature
// is made. Destruction runs in reverse, so the folder outlives the keys.
struct Keys {
  kestavion_testing::TempDir dir{"kv-minisign"};
  kestavion_testing::MinisignKey release{dir.path(), "release"};
  kestavion_testing::MinisignKey other{dir.path(), "other"};
  // The tail needs its explicit length of 3 because it starts with a NUL; as a plain C string it
  // would be empty. In total the package has 19 + 70000 + 3 = 70022 bytes.
  std::string package = std::string("MZ installer 0.8.0\n") + std::string(70000, '\x5a') + std::string("\0\x01\xff", 3);
  std::string signature = release.sign_bytes(package, "timestamp:1700000000\tfile:Kestavion-0.8.0-setup.exe");
};

// Built on the first call and then shared by the tests, so minisign makes the keys once per
// process. The object is const: a test that needs altered data or signatures changes its own copy.
const Keys& keys() {
  static const Keys k;
  return k;
}

// Only text that ends in a newline counts as a line; a rest after the last newline is dropped, so
// "a\nb" gives just "a". Empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Puts the line end after the last line too, so joining the result of lines() restores a text that
// ended in a newline.
std::string join(const std::vector<std::string>& ls, const std::string& eol = "\n") {
  std::string out;
  for (const auto& l : ls) out += l + eol;
  return out;
}

// The signature with the first bytes of its signature line (algorithm, key id) replaced.
std::string with_signature_prefix(const std::string& sig, std::string_view prefix) {
  auto ls = lines(sig);
  auto raw = *kestavion_base::base64::decode(ls[1]);
  // Overwrites in place, so the decoded length stays the same. Two bytes change the algorithm
  // alone; ten bytes change the key id behind it as well. The prefix must not be longer than the
  // decoded line.
  std::copy(prefix.begin(), prefix.end(), raw.begin());
  ls[1] = kestavion_base::base64::encode(raw);
  return join(ls);
}

std::string base64_of(std::string_view text) {
  return kestavion_base::base64::encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

// Every way a signature, a key or the data can be wrong is refused with its own kind; only the
// untouched, prehashed signature of the configured key over exactly these bytes passes.
TEST(Minisign, VerifierAcceptsOnlyTheValidSignature) {
  const auto& k = keys();
  std::string flipped = k.package;
  // Offset 40000 lies inside the long fill, so one 0x5a becomes 0x5b and the size is unchanged.
  flipped[40000] ^= 0x01;
  auto changed_comment = lines(k.signature);
  // The prefix stays intact, so the line still parses. The file's own signature still matches, and
  // only the global signature, which covers this comment, can reveal the change.
  changed_comment[2] = "trusted comment: timestamp:1700000000\tfile:evil.exe";
  auto bad_global = lines(k.signature);
  // Swaps one Base64 letter for another, so the line still decodes. The test for 'A' makes sure
  // the letter really changes.
  bad_global[3][10] = bad_global[3][10] == 'A' ? 'B' : 'A';
  auto not_base64 = lines(k.signature);
  // The line keeps its length, and '!' and '?' are outside the Base64 alphabet, so decoding is
  // what fails.
  not_base64[1] = "RU!?" + not_base64[1].substr(4);

  struct Case {
    const char* name;
    std::string setting;
    std::string signature;
    std::string data;
    std::optional<Kind> refused;  // none: valid
  };
  // The case with the key id changed to ours writes "ED" and our 8 id bytes over another key's
  // signature. The id then matches, so the refusal must come from the signature check itself:
  // Invalid, where the unaltered foreign signature gives KeyMismatch.
  const std::vector<Case> cases = {
      // The valid signature, also with Windows line ends.
      {"valid", k.release.setting(), k.signature, k.package, std::nullopt},
      {"valid with CRLF", k.release.setting(), join(lines(k.signature), "\r\n"), k.package, std::nullopt},
      // Changed data, another signer, changed trusted comment or global signature.
      {"one flipped byte of the file", k.release.setting(), k.signature, flipped, Kind::Invalid},
      {"a byte missing at the end", k.release.setting(), k.signature, k.package.substr(0, k.package.size() - 1), Kind::Invalid},
      {"another key's signature", k.release.setting(), k.other.sign_bytes(k.package, "x"), k.package, Kind::KeyMismatch},
      {"key id changed to ours", k.release.setting(),
       with_signature_prefix(k.other.sign_bytes(k.package, "x"),
                             std::string("ED") + std::string(reinterpret_cast<const char*>(minisign::parse_public_key(k.release.public_file())->key_id.data()), 8)),
       k.package, Kind::Invalid},
      {"changed trusted comment", k.release.setting(), join(changed_comment), k.package, Kind::GlobalInvalid},
      {"changed global signature", k.release.setting(), join(bad_global), k.package, Kind::GlobalInvalid},
      // Algorithms: only the prehashed one.
      {"legacy signature", k.release.setting(), k.release.sign_bytes(k.package, "x", true), k.package, Kind::UnsupportedAlgorithm},
      {"unknown algorithm", k.release.setting(), with_signature_prefix(k.signature, "XY"), k.package, Kind::UnsupportedAlgorithm},
      // Unreadable signatures.
      {"truncated signature", k.release.setting(), k.signature.substr(0, k.signature.size() / 2), k.package, Kind::BadSignature},
      {"signature line cut short", k.release.setting(),
       [&] { auto ls = lines(k.signature); ls[1].resize(ls[1].size() - 4); return join(ls); }(), k.package, Kind::BadSignature},
      {"signature line not Base64", k.release.setting(), join(not_base64), k.package, Kind::BadSignature},
      {"empty signature", k.release.setting(), "", k.package, Kind::BadSignature},
      {"no trusted comment prefix", k.release.setting(),
       [&] { auto ls = lines(k.signature); ls[2] = ls[2].substr(8); return join(ls); }(), k.package, Kind::BadSignature},
      // Keys: empty, the build's placeholder, garbage.
      {"empty key", "", k.signature, k.package, Kind::NoKey},
      {"placeholder key", std::string(minisign::kKeyPlaceholder), k.signature, k.package, Kind::NoKey},
      {"garbage Base64 key", "bm90IGEga2V5!!", k.signature, k.package, Kind::BadKey},
      {"Base64 of no key file", base64_of("untrusted comment: x\nAAAA\n"), k.signature, k.package, Kind::BadKey},
      {"key file without its comment", base64_of(lines(k.release.public_file())[1] + "\n"), k.signature, k.package, Kind::BadKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verifier = minisign::Verifier::from_setting(c.setting);
    // A bad setting already fails in from_setting, a bad signature only in verify. Folding both
    // into one result lets the same checks serve key and signature cases, and verify is not called
    // without a verifier.
    std::expected<std::string, minisign::Error> result = verifier ? verifier->verify(c.signature, kestavion_base::crypto::as_bytes(c.data))
                                                                   : std::unexpected(verifier.error());
    if (!c.refused) {
      ASSERT_TRUE(result) << result.error().display();
      // Success returns the trusted comment without its prefix. For the CRLF case this also shows
      // that no carriage return is left at its end.
      EXPECT_EQ(*result, "timestamp:1700000000\tfile:Kestavion-0.8.0-setup.exe");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, *c.refused) << result.error().display();
      EXPECT_FALSE(result.error().display().empty());
    }
  }
}

// Key ids read as minisign prints them; a mismatch names both.
TEST(Minisign, KeyIdsAsMinisignPrintsThem) {
  const auto& k = keys();
  const auto key = minisign::parse_public_key(k.release.public_file());
  ASSERT_TRUE(key);
  // The expected id comes from minisign's own comment line in the public key file, so the
  // formatting is checked against the tool and not against a copy of our code.
  EXPECT_EQ(lines(k.release.public_file())[0], "untrusted comment: minisign public key " + minisign::key_id_text(key->key_id));
  auto verifier = minisign::Verifier::from_setting(k.release.setting());
  auto r = verifier->verify(k.other.sign_bytes(k.package, "x"), kestavion_base::crypto::as_bytes(k.package));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find(minisign::key_id_text(key->key_id)), std::string::npos) << r.error().display();
  // A random key id whose top bytes are zero (1 key in 16 has a leading zero digit).
  EXPECT_EQ(minisign::key_id_text({0x0d, 0xf0, 0xad, 0x0b, 0, 0, 0, 0}), "BADF00D");
  // Ids print with the last byte first and without leading zeros: 0d f0 ad 0b reads as 0BADF00D
  // and prints as BADF00D. When no digit but zero is left, one stays.
  EXPECT_EQ(minisign::key_id_text({0, 0, 0, 0, 0, 0, 0, 0}), "0");
}

// The file form reads the file itself, never through a symbolic link.
TEST(Minisign, VerifiesFilesAndRefusesLinks) {
  const auto& k = keys();
  kestavion_testing::TempDir dir("kv-minisign-file");
  const auto file = dir.path() / "setup.exe";
  // Binary mode and the explicit size keep the bytes exact, including the NUL near the end. The
  // temporary stream closes at the end of the statement, so the file is complete before it is
  // verified.
  std::ofstream(file, std::ios::binary).write(k.package.data(), static_cast<std::streamsize>(k.package.size()));
  // The link points to the valid package, so its refusal can only come from it being a link.
  std::filesystem::create_symlink(file, dir.path() / "link.exe");
  auto verifier = minisign::Verifier::from_setting(k.release.setting());
  ASSERT_TRUE(verifier);
  EXPECT_TRUE(verifier->verify_file(k.signature, file));
  auto linked = verifier->verify_file(k.signature, dir.path() / "link.exe");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, Kind::File);
  // A missing file is reported with the same kind as a link; the kind alone does not tell them
  // apart.
  EXPECT_EQ(verifier->verify_file(k.signature, dir.path() / "missing.exe").error().kind, Kind::File);
}
