/*
 * Chooses the persona list at start-up: the built-in one in local mode, otherwise a cached list
 * that the server confirms or replaces, or a first fetch when no cache could be loaded. Failed
 * fetches, loads and saves are logged and leave the caller with the cached list or an empty one.
 * After a cache hit a timed loop starts with a client of its own; it writes newer lists to the
 * cache file and leaves the result already handed out unchanged. A tag must be set on a client
 * before its fetch, and a list saved before it is moved into the result.
 */
#include "kestavion_persona/bootstrap.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"
#include "kestavion_persona/builtins.hpp"
#include "kestavion_platform/api_base.hpp"
#include "kestavion_platform/data_dir.hpp"
#include "kestavion_platform/env.hpp"

#include <fmt/format.h>

#include <memory>

namespace kestavion_persona {

namespace fs = std::filesystem;
namespace klog = kestavion_base::log;
namespace utf = kestavion_base::utf;

namespace {

constexpr std::string_view kTarget = "kestavion_persona::bootstrap";

// The environment variable, else the setting, else the default, under the override rule.
std::string configured(std::string_view variable, const std::optional<std::string>& setting, std::string_view fallback) {
  if (auto v = kestavion_platform::env::override_value(variable)) return std::move(*v);
  // A blank setting counts as unset: with no override, a setting of "  " yields the fallback. A
  // non-blank setting is returned untrimmed.
  if (setting && !utf::is_blank(*setting)) return *setting;
  return std::string(fallback);
}

std::uint64_t now_secs(const BootstrapOptions& options) { return options.clock ? options.clock() : unix_now_secs(); }

// Copies the list and tag out of `fresh`, so the caller can still move them into its own result
// afterwards.
CachedPersonas record_of(const Fresh& fresh, std::string channel, std::uint64_t now) {
  return CachedPersonas{kCacheSchemaVersion, fresh.etag, std::move(channel), now, fresh.personas};
}

// The cache path is passed on even with an empty list, so the caller still learns where the cache
// would be.
BootstrapResult empty_result(std::optional<fs::path> cache_path) {
  return BootstrapResult{{}, std::nullopt, std::move(cache_path), BootstrapOrigin::Empty};
}

// Everything a refresh needs after the bootstrap call has returned. `key` keeps a failed
// derivation as a value, so fetching still works and the error shows up when a list is to be
// saved.
struct RefreshState {
  PersonaClient client;
  std::optional<fs::path> cache_path;
  std::expected<CacheKey, PersonaError> key;
  BootstrapOptions options;
};

void refresh_once(const RefreshState& s) {
  auto outcome = s.client.fetch_personas();
  if (!outcome) {
    klog::warn(kTarget, "persona background refresh: fetch failed (will retry)", {{"error", outcome.error().display()}});
    return;
  }
  // On a 304 the client keeps its stored tag, so the next round asks about the same list again.
  if (std::holds_alternative<NotModified>(*outcome)) {
    klog::info(kTarget, "persona background refresh: not modified");
    return;
  }
  const auto& fresh = std::get<Fresh>(*outcome);
  klog::info(kTarget, "persona background refresh: new data", {{"etag", fresh.etag}, {"count", fresh.personas.size()}});
  if (!s.cache_path) return;
  auto saved = s.key ? save_persona_cache(*s.cache_path, *s.key, record_of(fresh, s.client.channel(), now_secs(s.options)))
                     : std::expected<void, PersonaError>(std::unexpected(s.key.error()));
  if (!saved) klog::warn(kTarget, "background refresh: cache save failed", {{"error", saved.error().display()}});
}

void schedule_refresh(const std::shared_ptr<RefreshState>& state) {
  auto* runtime = state->options.runtime ? state->options.runtime : &kestavion_base::Runtime::shared();
  // The callback holds the shared pointer, which keeps the state alive between rounds. The next
  // round is scheduled after the current one has finished, so rounds of one loop don't overlap,
  // and the interval counts from the end of a fetch rather than its start.
  runtime->after(state->options.refresh_interval, [state] {
    refresh_once(*state);
    schedule_refresh(state);
  });
}

}  // namespace

std::string PersonaSource::display() const { return kind == Kind::Local ? "local" : fmt::format("server({})", channel); }

std::optional<fs::path> personas_dir() {
  auto dir = kestavion_platform::data_dir();
  if (!dir) return std::nullopt;
  return *dir / "personas";
}

std::string builtin_api_base() { return KESTAVION_API_BASE_URL; }

PersonaSource persona_source_from_env(const PersonaSourceSettings& settings) {
  const std::string source = configured("KESTAVION_PERSONA_SOURCE", settings.persona_source, "server");
  // The comparison ignores case and surrounding blanks, so " Local " selects local mode. Every
  // other word, such as "cloud", selects the server.
  if (utf::ascii_lower(utf::trim(source)) == "local") return PersonaSource::local();
  std::string channel = configured("KESTAVION_PERSONA_CHANNEL", settings.persona_channel, "stable");
  return PersonaSource::server(std::move(channel), kestavion_platform::api_base::api_base_from_env(builtin_api_base(), kTarget));
}

std::string_view to_string(BootstrapOrigin origin) {
  switch (origin) {
    case BootstrapOrigin::LocalBuiltin: return "LocalBuiltin";
    case BootstrapOrigin::ServerFresh: return "ServerFresh";
    case BootstrapOrigin::Cache: return "Cache";
    case BootstrapOrigin::Empty: return "Empty";
  }
  // Reached only by a value outside the enumerators. Without a `default` in the switch, compilers
  // can warn when an enumerator is added but not handled.
  return "Empty";
}

BootstrapResult bootstrap_personas(const PersonaSource& source, const std::optional<std::string>& api_key,
                                   const BootstrapOptions& options) {
  // Returns before the cache path, API key and client come into play, so local mode needs none of
  // them.
  if (source.kind == PersonaSource::Kind::Local) {
    return BootstrapResult{builtin_personas(), std::nullopt, std::nullopt, BootstrapOrigin::LocalBuiltin};
  }
  const std::optional<fs::path> cache_path = persona_cache_path();
  if (!api_key) {
    klog::warn(kTarget, "persona bootstrap: server source but no api key, returning empty");
    return empty_result(cache_path);
  }
  const auto key = derive_cache_key(*api_key);
  std::optional<CachedPersonas> cached;
  // Without a key the cache can be neither read nor written, but the fetch below still goes ahead;
  // `save` then returns without doing anything.
  if (!key) {
    klog::warn(kTarget, "persona cache load failed, ignoring", {{"error", key.error().display()}});
  } else if (cache_path) {
    auto loaded = load_persona_cache(*cache_path, *key);
    if (!loaded) klog::warn(kTarget, "persona cache load failed, ignoring", {{"error", loaded.error().display()}});
    else cached = std::move(*loaded);
  }
  // Saves a delivered list when there is somewhere to put it; `failed` is the warning's text.
  const auto save = [&](const Fresh& fresh, std::string_view failed) {
    if (!cache_path || !key) return;
    auto saved = save_persona_cache(*cache_path, *key, record_of(fresh, source.channel, now_secs(options)));
    if (!saved) klog::warn(kTarget, failed, {{"error", saved.error().display()}});
  };

  PersonaClient client(source.api_url, source.channel, *api_key, options.client);
  if (!cached) {
    auto outcome = client.fetch_personas();
    if (!outcome) {
      klog::warn(kTarget, "persona bootstrap: fetch failed, no cache available", {{"error", outcome.error().display()}});
      return empty_result(cache_path);
    }
    // This client holds no tag yet, so a 304 refers to no list that could be used here.
    if (std::holds_alternative<NotModified>(*outcome)) {
      klog::warn(kTarget, "persona bootstrap: 304 without prior etag, treating as empty");
      return empty_result(cache_path);
    }
    auto& fresh = std::get<Fresh>(*outcome);
    klog::info(kTarget, "persona bootstrap: fresh fetch ok", {{"etag", fresh.etag}, {"count", fresh.personas.size()}});
    // Must come before the return below, which moves the personas and the tag out of `fresh`.
    save(fresh, "persona bootstrap: cache save failed");
    return BootstrapResult{std::move(fresh.personas), std::move(fresh.etag), cache_path, BootstrapOrigin::ServerFresh};
  }

  klog::info(kTarget, "persona bootstrap: cache hit, validating with server",
             {{"etag", cached->etag}, {"channel", cached->channel}, {"count", cached->personas.size()}});
  // Must precede the fetch; without the tag the server could not answer that the cached list is
  // still current.
  client.set_last_etag(cached->etag);
  // The cached list is the result unless a newer one arrives. The tag is copied, not moved,
  // because the log line for a swap still reads `cached->etag`.
  BootstrapResult result{std::move(cached->personas), cached->etag, cache_path, BootstrapOrigin::Cache};
  auto outcome = client.fetch_personas();
  if (!outcome) {
    klog::warn(kTarget, "persona bootstrap: validation fetch failed, keeping cache", {{"error", outcome.error().display()}});
  } else if (std::holds_alternative<NotModified>(*outcome)) {
    klog::info(kTarget, "persona bootstrap: server confirms cache is current");
  } else {
    auto& fresh = std::get<Fresh>(*outcome);
    klog::info(kTarget, "persona bootstrap: server has newer data, swapping cache",
               {{"old_etag", cached->etag}, {"new_etag", fresh.etag}, {"count", fresh.personas.size()}});
    save(fresh, "persona bootstrap: cache swap save failed");
    result = BootstrapResult{std::move(fresh.personas), std::move(fresh.etag), cache_path, BootstrapOrigin::ServerFresh};
  }
  // Runs after all three validation outcomes. `result.etag` is the new tag after a swap and the
  // cached one otherwise, so the loop starts from the list that was handed out.
  spawn_background_refresh(RefreshParams{source.channel, source.api_url, *api_key, cache_path, result.etag}, options);
  return result;
}

void spawn_background_refresh(RefreshParams params, const BootstrapOptions& options) {
  // The braced initialisers run from left to right, so `params.api_key` is copied into the client
  // rather than moved: the key derivation after it still reads that string.
  auto state = std::make_shared<RefreshState>(RefreshState{
      PersonaClient(std::move(params.api_url), std::move(params.channel), params.api_key, options.client),
      std::move(params.cache_path), derive_cache_key(params.api_key), options});
  // This client is separate from the one used at bootstrap and starts without a tag. Seeding it
  // lets the first round be answered with a 304 instead of the full list.
  if (params.etag) state->client.set_last_etag(std::move(*params.etag));
  schedule_refresh(state);
}

}  // namespace kestavion_persona
