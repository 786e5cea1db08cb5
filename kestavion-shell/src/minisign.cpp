// minisign public keys and signatures: parsing and verification.
#include "kestavion_shell/minisign.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "kestavion_base/base64.hpp"

namespace kestavion_shell::minisign {
namespace {

namespace crypto = kestavion_base::crypto;

// The space at the end belongs to the prefix: a line that stops at the colon is refused.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::array<std::uint8_t, 2> kEd{'E', 'd'};        // key; legacy signatures
constexpr std::array<std::uint8_t, 2> kPrehashed{'E', 'D'};  // signatures over the BLAKE2b-512 digest

Error error(Error::Kind kind, std::string message) { return Error{kind, std::move(message)}; }

// The lines of a file: "\n" or "\r\n" separated; empty lines at the end do not count.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\nb\n\n" gives "a", "b"
  // and an empty line, which is then dropped, leaving two.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the last line
    // would repeat for ever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A Base64 line of exactly N bytes.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view line) {
  auto bytes = kestavion_base::base64::decode(line);
  // N counts decoded bytes, not characters: 42 bytes take 56 characters of Base64, 64 take 88 and
  // 74 take 100.
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Error bad_signature(std::string_view why) { return error(Error::Kind::BadSignature, fmt::format("Signatur ist unlesbar ({})", why)); }

}  // namespace

std::string key_id_text(const KeyId& id) {
  // minisign prints the number without leading zeros.
  std::uint64_t value = 0;
  // The id is stored with its lowest byte first, so the walk goes from the end. Bytes 01 02
  // followed by six zeros give 0x0201, printed as "201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) value = (value << 8) | *it;
  return fmt::format("{:X}", value);
}

std::expected<PublicKey, Error> parse_public_key(std::string_view file_text) {
  const auto bad = [](std::string_view why) {
    return std::unexpected(error(Error::Kind::BadKey, fmt::format("Update-Schlüssel ist kein minisign-Schlüssel ({})", why)));
  };
  // Checked before splitting and decoding, so an oversized text costs no further work.
  if (file_text.size() > kMaxKeyText) return bad("zu lang");
  const auto lines = lines_of(file_text);
  if (lines.size() != 2) return bad("erwartet zwei Zeilen");
  if (!lines[0].starts_with(kUntrusted)) return bad("erste Zeile ist kein Kommentar");
  const auto raw = decode_exact<42>(lines[1]);
  if (!raw) return bad("Schlüsselzeile ist nicht Base64 von 42 Bytes");
  // Keys carry "Ed" even when their signatures are prehashed and carry "ED".
  if ((*raw)[0] != kEd[0] || (*raw)[1] != kEd[1]) return bad("unbekanntes Verfahren");
  PublicKey key;
  // The 42 bytes are 2 of algorithm, 8 of key id and 32 of Ed25519 key.
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

// Checks the form only. The algorithm bytes are kept as they are and judged in verify_digest, so
// an unsupported signature gets an error of its own instead of "unreadable".
std::expected<Signature, Error> parse_signature(std::string_view file_text) {
  if (file_text.size() > kMaxSignatureText) return std::unexpected(bad_signature("zu lang"));
  const auto lines = lines_of(file_text);
  if (lines.size() != 4) return std::unexpected(bad_signature("erwartet vier Zeilen"));
  if (!lines[0].starts_with(kUntrusted)) return std::unexpected(bad_signature("erste Zeile ist kein Kommentar"));
  const auto raw = decode_exact<74>(lines[1]);
  if (!raw) return std::unexpected(bad_signature("Signaturzeile ist nicht Base64 von 74 Bytes"));
  if (!lines[2].starts_with(kTrusted)) return std::unexpected(bad_signature("dritte Zeile ist kein vertrauenswürdiger Kommentar"));
  const auto global = decode_exact<64>(lines[3]);
  if (!global) return std::unexpected(bad_signature("globale Signatur ist nicht Base64 von 64 Bytes"));
  Signature sig;
  // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  std::copy_n(raw->begin(), 2, sig.algorithm.begin());
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  // The prefix is cut off because the global signature covers only the text after it. lines_of has
  // already removed a '\r', so both line endings yield the same signed bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  sig.global_signature = *global;
  return sig;
}

// The setting is Base64 around the whole key file, whose second line is Base64 again. NoKey means
// that nothing is configured, BadKey that something is but cannot be used.
std::expected<Verifier, Error> Verifier::from_setting(std::string_view setting) {
  if (setting.empty() || setting == kKeyPlaceholder) {
    return std::unexpected(error(Error::Kind::NoKey, "kein Update-Schlüssel konfiguriert"));
  }
  // Base64 grows text by a third (300 bytes become 400 characters), so twice the limit leaves
  // room; parse_public_key applies the exact limit to the decoded text.
  if (setting.size() > 2 * kMaxKeyText) {
    return std::unexpected(error(Error::Kind::BadKey, "Update-Schlüssel ist kein minisign-Schlüssel (zu lang)"));
  }
  auto text = kestavion_base::base64::decode(setting);
  if (!text) {
    return std::unexpected(error(Error::Kind::BadKey, "Update-Schlüssel ist kein minisign-Schlüssel (nicht Base64)"));
  }
  auto key = parse_public_key(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!key) return std::unexpected(key.error());
  return Verifier(*key);
}

// Goes from format to key id to the two signatures, so the error names the first thing that does
// not fit. The comment is returned only after both signatures hold.
std::expected<std::string, Error> Verifier::verify_digest(const Signature& sig, const crypto::Blake2b512Digest& digest) const {
  // A legacy signature covers the data itself, and only the digest is at hand here.
  if (sig.algorithm == kEd) {
    return std::unexpected(error(Error::Kind::UnsupportedAlgorithm,
                                 "Signatur im alten Format (nicht vorab gehasht) wird nicht angenommen"));
  }
  if (sig.algorithm != kPrehashed) {
    return std::unexpected(error(Error::Kind::UnsupportedAlgorithm, "Signaturverfahren wird nicht unterstützt"));
  }
  if (sig.key_id != key_.key_id) {
    return std::unexpected(error(Error::Kind::KeyMismatch,
                                 fmt::format("Signatur stammt von einem anderen Schlüssel ({} statt {})",
                                             key_id_text(sig.key_id), key_id_text(key_.key_id))));
  }
  if (!crypto::ed25519_verify(key_.key, digest, sig.signature)) {
    return std::unexpected(error(Error::Kind::Invalid, "Signatur passt nicht zum Paket"));
  }
  // The second signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this package: a comment of 20 bytes makes a message of 84.
  std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!crypto::ed25519_verify(key_.key, global_message, sig.global_signature)) {
    return std::unexpected(error(Error::Kind::GlobalInvalid, "vertrauenswürdiger Kommentar der Signatur wurde verändert"));
  }
  return sig.trusted_comment;
}

std::expected<std::string, Error> Verifier::verify(std::string_view signature_text, crypto::ByteView data) const {
  auto sig = parse_signature(signature_text);
  if (!sig) return std::unexpected(sig.error());
  return verify_digest(*sig, crypto::blake2b_512(data));
}

std::expected<std::string, Error> Verifier::verify_file(std::string_view signature_text, const std::filesystem::path& path) const {
  // Parsed before the file is opened, so an unreadable signature costs no hashing.
  auto sig = parse_signature(signature_text);
  if (!sig) return std::unexpected(sig.error());
  // With O_NOFOLLOW, a symbolic link as the last part of the path fails to open and is reported as
  // a File error.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(error(Error::Kind::File, fmt::format("Paket kann nicht gelesen werden: {}", std::strerror(errno))));
  }
  crypto::Blake2b512 hash;
  // The package is hashed in pieces of 64 KiB, so its size does not affect memory use.
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    const auto n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(error(Error::Kind::File, fmt::format("Paket kann nicht gelesen werden: {}", std::strerror(e))));
    }
    if (n == 0) break;
    hash.update(crypto::ByteView(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return verify_digest(*sig, hash.finish());
}

}  // namespace kestavion_shell::minisign
