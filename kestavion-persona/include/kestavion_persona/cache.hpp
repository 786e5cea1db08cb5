#pragma once
// The encrypted persona cache "personas-cache.bin" in the data folder: the last list the server
// delivered, for the next start. The file is a 12-byte random nonce, the AES-256-GCM ciphertext of
// the compact JSON record CachedPersonas, and the 16-byte tag; the key is derived from the account
// API key with HKDF-SHA256, so a file written under one key cannot be read under another.
//
//   auto key = kestavion_persona::derive_cache_key(api_key);
//   auto cached = kestavion_persona::load_persona_cache(path, *key);  // nullopt: no usable cache
//   auto saved = kestavion_persona::save_persona_cache(path, *key, record);
//
// Every failure is PersonaError::Kind::CacheDecrypt ("cache decrypt: read: ...", "... decrypt:
// ...", "... rename: ..."). Log target: "kestavion_persona::cache".
#include "kestavion_persona/persona.hpp"
#include "kestavion_persona/server_client.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_persona {

inline constexpr std::uint32_t kCacheSchemaVersion = 1;
// A cache file above this size is refused unread.
inline constexpr std::size_t kMaxCacheFileBytes = 16 * 1024 * 1024;

struct CachedPersonas {
  std::uint32_t schema_version = kCacheSchemaVersion;
  std::string etag;
  std::string channel;
  std::uint64_t fetched_at = 0;  // seconds since 1970-01-01 UTC
  std::vector<Persona> personas;

  bool operator==(const CachedPersonas&) const = default;
};

using CacheKey = std::array<std::uint8_t, 32>;

// The data folder joined with "personas-cache.bin"; none without a data folder.
std::optional<std::filesystem::path> persona_cache_path();

// HKDF-SHA256 over the key's bytes exactly as given (an empty key too) with the cache's own salt
// and info labels. Fails only when the cryptographic library does.
std::expected<CacheKey, PersonaError> derive_cache_key(std::string_view api_key);

// nullopt for a missing file (or folder) and for a record of another schema version (with a
// warning); the record; or an error. Never writes.
std::expected<std::optional<CachedPersonas>, PersonaError> load_persona_cache(const std::filesystem::path& path,
                                                                              const CacheKey& key);

// Encrypts the record under a fresh nonce and replaces the file atomically (parent folders are
// created; "<name>.tmp" beside it is written, flushed and renamed), under the path's store lock.
std::expected<void, PersonaError> save_persona_cache(const std::filesystem::path& path, const CacheKey& key,
                                                     const CachedPersonas& record);

// The record as the compact JSON that is encrypted.
std::string cache_plaintext(const CachedPersonas& record);

// Whole seconds since 1970-01-01 UTC; 0 for a clock before 1970.
std::uint64_t unix_now_secs();

}  // namespace kestavion_persona
