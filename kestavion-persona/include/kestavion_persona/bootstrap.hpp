#pragma once
// Where the personas come from, and the start-up bootstrap for the persona server.
//
//   auto source = kestavion_persona::persona_source_from_env({cfg.cloud.persona_source, cfg.cloud.persona_channel});
//   if (source.kind == PersonaSource::Kind::Server) {
//     auto result = kestavion_persona::bootstrap_personas(source, cfg.cloud.kestavion_api_key);
//     // result.origin: ServerFresh / Cache (the server's list), Empty (none: the caller decides)
//   }
//
// With a usable cache the bootstrap revalidates it with the server (If-None-Match) and then starts
// the background refresh, which asks the server again every 6 hours and only rewrites the cache
// file for the next start. Log target: "kestavion_persona::bootstrap".
#include "kestavion_base/runtime.hpp"
#include "kestavion_persona/cache.hpp"
#include "kestavion_persona/persona.hpp"
#include "kestavion_persona/server_client.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_persona {

struct PersonaSource {
  enum class Kind { Local, Server };
  Kind kind = Kind::Server;
  std::string channel;  // Server only
  std::string api_url;  // Server only

  static PersonaSource local() { return {Kind::Local, {}, {}}; }
  static PersonaSource server(std::string channel, std::string api_url) {
    return {Kind::Server, std::move(channel), std::move(api_url)};
  }

  // "local", or "server(<channel>)"; the address is not shown.
  std::string display() const;

  bool operator==(const PersonaSource&) const = default;
};

// The two settings of the `cloud` section that take part (absent when the key is missing).
struct PersonaSourceSettings {
  std::optional<std::string> persona_source;
  std::optional<std::string> persona_channel;
};

// The data folder joined with "personas"; none without a data folder. Creates nothing.
std::optional<std::filesystem::path> personas_dir();

// The API server address built into the program.
std::string builtin_api_base();

// Each value from its environment variable when that is set, valid UTF-8 and not blank, else from
// the setting when not blank, else the default (used untrimmed; trimming only decides whether a
// value counts):
//   source  KESTAVION_PERSONA_SOURCE, cloud.persona_source, "server"; "local" (trimmed, any case) is Local
//   channel KESTAVION_PERSONA_CHANNEL, cloud.persona_channel, "stable"
//   address KESTAVION_API_URL (https, or http to a loopback host), else the built-in address
PersonaSource persona_source_from_env(const PersonaSourceSettings& settings);

enum class BootstrapOrigin : std::uint8_t { LocalBuiltin = 0, ServerFresh = 1, Cache = 2, Empty = 3 };

// "LocalBuiltin", "ServerFresh", "Cache", "Empty"
std::string_view to_string(BootstrapOrigin origin);

struct BootstrapResult {
  std::vector<Persona> personas;                   // empty with Empty
  std::optional<std::string> etag;                 // the list's tag (Cache, ServerFresh)
  std::optional<std::filesystem::path> cache_path; // server source with a data folder
  BootstrapOrigin origin = BootstrapOrigin::Empty;
};

// Production values by default; tests shorten the interval and fix the clock.
struct BootstrapOptions {
  PersonaClientOptions client;
  // The runtime the background refresh runs on; the shared runtime when null.
  kestavion_base::Runtime* runtime = nullptr;
  std::chrono::milliseconds refresh_interval = std::chrono::hours(6);
  // Seconds since 1970 for `fetched_at`; unix_now_secs when empty.
  std::function<std::uint64_t()> clock;
};

// Runs to completion on the calling thread (at most one request) and never fails: every failure
// ends in an origin and a log line. `api_key` absent means no key; an empty key is a key.
BootstrapResult bootstrap_personas(const PersonaSource& source, const std::optional<std::string>& api_key,
                                   const BootstrapOptions& options = {});

struct RefreshParams {
  std::string channel;
  std::string api_url;
  std::string api_key;
  std::optional<std::filesystem::path> cache_path;  // none: new lists are not saved
  std::optional<std::string> etag;                  // the tag of the list already held
};

// Starts the detached refresh task and returns at once: every interval (counted from the end of
// the previous request) one fetch; a new list replaces the cache file, nothing else changes.
void spawn_background_refresh(RefreshParams params, const BootstrapOptions& options = {});

}  // namespace kestavion_persona
