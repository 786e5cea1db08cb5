/*
 * Keeps the persona list in one encrypted file and reads it back. Saving turns the record into
 * JSON, seals it with AES-256-GCM under a key derived from the API key, and replaces the file by
 * way of a temporary one; loading undoes these steps and checks the JSON strictly. The file is the
 * nonce followed by the sealed bytes, and both directions depend on that layout. Loading reports a
 * missing file or a record of another schema version as an empty optional and other failures as
 * errors, so a caller can tell "nothing cached" from "cannot be read".
 */
#include "kestavion_persona/cache.hpp"

#include "persona_reader.hpp"

#include "json_members.hpp"

#include "kestavion_base/crypto.hpp"
#include "kestavion_base/json.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_base/strict_json.hpp"
#include "kestavion_platform/atomic_file.hpp"
#include "kestavion_platform/data_dir.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace kestavion_persona {

namespace fs = std::filesystem;
namespace crypto = kestavion_base::crypto;
namespace sj = kestavion_base::strict_json;
namespace klog = kestavion_base::log;
namespace atomic_file = kestavion_platform::atomic_file;
using kestavion_base::json::ordered_json;

namespace {

constexpr std::string_view kTarget = "kestavion_persona::cache";
// Fixed labels of the key derivation, 32 ASCII characters each; load and save must agree.
constexpr std::string_view kKeySalt = "kestavion-persona-cache-salt-v01";
// Changing either label changes the derived key, and files written before the change no longer
// open.
constexpr std::string_view kKeyInfo = "persona-cache-encryption-key-v01";
static_assert(kKeySalt.size() == 32 && kKeyInfo.size() == 32);

// Gives every step the same error kind, reading and renaming included; only the step prefix in the
// text tells them apart.
PersonaError cache_error(std::string_view step, std::string_view detail) {
  return PersonaError::cache_decrypt(fmt::format("{}: {}", step, detail));
}

std::string os_error(int err) { return atomic_file::IoError::from_errno(err).message; }

// When the version differs, the result is an empty record with other_schema set, so the caller
// must look at the flag before using the record.
std::expected<CachedPersonas, sj::Error> read_record(const sj::Value& doc, bool& other_schema, std::uint64_t& stored_schema) {
  auto m = detail::members_of<5>(doc, "struct CachedPersonas", {"schema_version", "etag", "channel", "fetched_at", "personas"});
  if (!m) return std::unexpected(m.error());
  const auto& [schema, etag, channel, fetched_at, personas] = *m;
  if (schema->kind() != sj::Kind::UInt) return std::unexpected(sj::invalid_type(*schema, "u32"));
  // The range is tested before the version, so 4294967296 is an invalid value and not a version
  // mismatch.
  if (schema->as_uint() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(sj::invalid_value(*schema, "u32"));
  if (schema->as_uint() != kCacheSchemaVersion) {
    // A record of another version is not read further: its personas may have another shape.
    other_schema = true;
    stored_schema = schema->as_uint();
    return CachedPersonas{};
  }
  if (!etag->is_string()) return std::unexpected(sj::invalid_type(*etag, "a string"));
  if (!channel->is_string()) return std::unexpected(sj::invalid_type(*channel, "a string"));
  if (fetched_at->kind() != sj::Kind::UInt) return std::unexpected(sj::invalid_type(*fetched_at, "u64"));
  if (!personas->is_array()) return std::unexpected(sj::invalid_type(*personas, "a sequence"));
  CachedPersonas record{kCacheSchemaVersion, etag->as_string(), channel->as_string(), fetched_at->as_uint(), {}};
  record.personas.reserve(personas->items().size());
  for (const auto& item : personas->items()) {
    // One bad persona fails the whole record, so the caller does not get a shortened list.
    auto persona = detail::read_persona(item, detail::ReadOptions{DuplicateKeys::Reject, false});
    if (!persona) return std::unexpected(persona.error());
    record.personas.push_back(std::move(*persona));
  }
  return record;
}

// Writes the temporary file whole and flushed, then renames it over the target.
std::expected<void, PersonaError> replace_file(const fs::path& target, const crypto::Bytes& bytes) {
  const fs::path tmp = atomic_file::tmp_path(target, "personas-cache.bin.tmp");
  // The mode gives access to the owner only and takes effect when the file is created; O_TRUNC
  // drops what an unfinished save left behind.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(cache_error("write tmp", os_error(errno)));
  std::size_t done = 0;
  int err = 0;
  // write may take fewer bytes than asked: with 100 bytes and a first result of 60, the next call
  // starts at offset 60 and asks for 40.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A result of 0 sets no errno, so EIO is reported for it; going on instead could loop
      // forever.
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data has to be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // close runs after a failed write too, so the descriptor does not leak, and the earlier error is
  // the one kept.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) return std::unexpected(cache_error("write tmp", os_error(err)));
  // A failed rename leaves the temporary file; the next save truncates it.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(cache_error("rename", os_error(errno)));
  return {};
}

}  // namespace

std::optional<fs::path> persona_cache_path() {
  auto dir = kestavion_platform::data_dir();
  if (!dir) return std::nullopt;
  return *dir / "personas-cache.bin";
}

std::expected<CacheKey, PersonaError> derive_cache_key(std::string_view api_key) {
  // HKDF turns an API key of whatever length into the 32 bytes that AES-256 needs. The same API
  // key gives the same bytes, so the key need not be stored; with another API key the existing
  // file fails to decrypt.
  auto okm = crypto::hkdf_sha256(crypto::as_bytes(api_key), crypto::as_bytes(kKeySalt), crypto::as_bytes(kKeyInfo), 32);
  if (!okm) return std::unexpected(cache_error("key invalid", okm.error().display()));
  CacheKey key{};
  std::copy(okm->begin(), okm->end(), key.begin());
  return key;
}

// Writes the five keys that read_record requires; renaming one here needs the same change there.
std::string cache_plaintext(const CachedPersonas& record) {
  ordered_json personas = ordered_json::array();
  for (const auto& p : record.personas) personas.push_back(persona_to_json(p));
  ordered_json j = ordered_json::object();
  j["schema_version"] = record.schema_version;
  j["etag"] = record.etag;
  j["channel"] = record.channel;
  j["fetched_at"] = record.fetched_at;
  j["personas"] = std::move(personas);
  return kestavion_base::json::dump(j);
}

std::expected<std::optional<CachedPersonas>, PersonaError> load_persona_cache(const fs::path& path, const CacheKey& key) {
  auto bytes = kestavion_platform::atomic_file::read_file(path, kMaxCacheFileBytes);
  if (!bytes) {
    if (bytes.error().code == ENOENT || bytes.error().code == ENOTDIR) return std::optional<CachedPersonas>{};
    return std::unexpected(cache_error("read", bytes.error().message));
  }
  if (bytes->size() > kMaxCacheFileBytes) {
    return std::unexpected(cache_error("read", fmt::format("file too large (more than {} bytes)", kMaxCacheFileBytes)));
  }
  // Keeps first and subspan below within range and leaves at least one byte to decrypt.
  if (bytes->size() <= crypto::AES_GCM_NONCE_LEN) {
    return std::unexpected(PersonaError::cache_decrypt(fmt::format("cache file too small ({} bytes)", bytes->size())));
  }
  const auto data = crypto::as_bytes(*bytes);
  // GCM verifies its authentication tag, so a file with changed bytes or one sealed under a
  // different key ends here with an error and is not parsed.
  auto plain = crypto::aes256gcm_open(key, data.first(crypto::AES_GCM_NONCE_LEN), data.subspan(crypto::AES_GCM_NONCE_LEN));
  if (!plain) return std::unexpected(cache_error("decrypt", plain.error().display()));

  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto doc = sj::parse(text);
  if (!doc) return std::unexpected(cache_error("deserialize", doc.error().display()));
  bool other_schema = false;
  std::uint64_t stored = 0;
  auto record = read_record(*doc, other_schema, stored);
  if (!record) return std::unexpected(cache_error("deserialize", record.error().display()));
  if (other_schema) {
    klog::warn(kTarget, "persona cache schema mismatch, discarding", {{"stored", stored}, {"expected", kCacheSchemaVersion}});
    return std::optional<CachedPersonas>{};
  }
  klog::debug(kTarget, "persona cache loaded",
              {{"path", path.string()}, {"etag", record->etag}, {"channel", record->channel}, {"count", record->personas.size()}});
  return std::optional<CachedPersonas>(std::move(*record));
}

std::expected<void, PersonaError> save_persona_cache(const fs::path& path, const CacheKey& key, const CachedPersonas& record) {
  const std::string plaintext = cache_plaintext(record);
  crypto::Bytes file(crypto::AES_GCM_NONCE_LEN);
  // Each save draws a new nonce, because AES-GCM loses its protection when a nonce repeats under
  // the same key, and the key stays the same between saves.
  if (auto r = crypto::random_bytes(file); !r) return std::unexpected(cache_error("encrypt", r.error().display()));
  auto sealed = crypto::aes256gcm_seal(key, file, crypto::as_bytes(plaintext));
  if (!sealed) return std::unexpected(cache_error("encrypt", sealed.error().display()));
  // Up to here the buffer holds the nonce alone, which is why it could be passed to the seal call
  // as it is.
  file.insert(file.end(), sealed->begin(), sealed->end());

  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    if (const auto ec = atomic_file::create_private_dirs(parent)) {
      return std::unexpected(cache_error("mkdir parent", fmt::format("{} (os error {})", ec.message(), ec.value())));
    }
  }
  {
    // The lock is held from creating the temporary file to the rename and released before the log
    // line.
    atomic_file::PathLock lock(path);
    if (auto r = replace_file(path, file); !r) return r;
  }
  klog::debug(kTarget, "persona cache saved", {{"path", path.string()}, {"bytes", file.size()}});
  return {};
}

std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0, since the cast to unsigned would wrap a negative count to a
  // huge number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace kestavion_persona
