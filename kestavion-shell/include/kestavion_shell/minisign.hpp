#pragma once
// Signatures of update packages in the minisign format, checked with Ed25519 and BLAKE2b-512.
//
// A public-key file is an untrusted comment line and one Base64 line: the algorithm "Ed", the
// 8-byte key id and the 32-byte Ed25519 key. A signature file is an untrusted comment line, the
// Base64 signature line (algorithm, key id, 64-byte signature), a "trusted comment: " line and the
// Base64 global signature. Only the prehashed algorithm "ED" is accepted: the signature is Ed25519
// over the BLAKE2b-512 digest of the file; the global signature is Ed25519 over the signature's
// 64 bytes followed by the trusted comment's text. Everything fails closed.
//
//   auto verifier = minisign::Verifier::from_setting(context.updater.pubkey);
//   if (!verifier) return verifier.error().display();
//   auto trusted = verifier->verify_file(signature_text, path);   // the trusted comment when valid
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestavion_base/crypto.hpp"

namespace kestavion_shell::minisign {

// The updater key setting of a build that was given none.
inline constexpr std::string_view kKeyPlaceholder = "NO-UPDATE-KEY-CONFIGURED";

inline constexpr std::size_t kMaxKeyText = 1024;
inline constexpr std::size_t kMaxSignatureText = 8 * 1024;

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::array<std::uint8_t, 2> algorithm{};
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

struct Error {
  enum class Kind {
    NoKey,                 // the setting is empty or the placeholder
    BadKey,                // the setting is no readable public key
    BadSignature,          // the signature text cannot be read (truncated, not Base64, wrong lines)
    UnsupportedAlgorithm,  // legacy (not prehashed) or unknown
    KeyMismatch,           // signed with another key
    Invalid,               // the signature does not match the data
    GlobalInvalid,         // the trusted comment (or the signature line) was changed
    File,                  // the file cannot be read
  };
  Kind kind = Kind::Invalid;
  std::string message;  // German; shown to the user after a prefix of the caller

  const std::string& display() const { return message; }
};

// Key ids as minisign prints them: the little-endian number in upper-case hex, no leading zeros.
std::string key_id_text(const KeyId& id);

std::expected<PublicKey, Error> parse_public_key(std::string_view file_text);
std::expected<Signature, Error> parse_signature(std::string_view file_text);

class Verifier {
 public:
  // The setting is the Base64 text of a public-key file.
  static std::expected<Verifier, Error> from_setting(std::string_view setting);
  explicit Verifier(PublicKey key) : key_(key) {}

  // The trusted comment when the signature is valid for data with this BLAKE2b-512 digest.
  std::expected<std::string, Error> verify_digest(const Signature& signature,
                                                  const kestavion_base::crypto::Blake2b512Digest& digest) const;
  std::expected<std::string, Error> verify(std::string_view signature_text, kestavion_base::crypto::ByteView data) const;
  // Reads the file (never following a symbolic link) and checks it.
  std::expected<std::string, Error> verify_file(std::string_view signature_text, const std::filesystem::path& path) const;

  const PublicKey& key() const { return key_; }

 private:
  PublicKey key_;
};

}  // namespace kestavion_shell::minisign
