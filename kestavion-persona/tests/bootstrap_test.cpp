/*
 * Checks how the persona source is chosen and how bootstrap and background refresh bring server,
 * cache file and clock together. The tests that need a server run a fake one in the process, and
 * most of them place the data folder in a temporary directory through Env. Short intervals and
 * fixed clocks make the timing visible. Results are then compared with the log lines, the
 * decrypted cache file and the If-None-Match headers that the server recorded.
 */
#include "kestavion_persona/bootstrap.hpp"
#include "kestavion_persona/builtins.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_platform/env.hpp"
#include "kestavion_testing/fake_personas.hpp"
#include "kestavion_testing/ports.hpp"
#include "kestavion_testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace kestavion_persona;
using namespace kestavion_testing;
using namespace std::chrono_literals;
using kestavion_platform::env::ScopedEnv;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace klog = kestavion_base::log;

namespace {

// Goes through text, because the product's own JSON value has to become the nlohmann value that
// the fake server's helpers take.
ordered_json config_of(const Persona& p) { return ordered_json::parse(kestavion_base::json::dump(persona_to_json(p))); }

// The server's list: the built-ins with a marker in their names.
std::vector<Persona> server_personas(std::string_view marker) {
  // Apart from the name the entries equal the built-ins, so the marker alone tells whether a
  // result came from the server or from the cache. An empty marker leaves the built-ins unchanged.
  auto list = builtin_personas();
  for (auto& p : list) p.persona.name += marker;
  return list;
}

// The id of each persona serves as the slug of its entry. Starting from an explicit array keeps an
// empty list an empty JSON array instead of null.
PersonaCatalog catalog_of(std::string etag, const std::vector<Persona>& personas) {
  PersonaCatalog c{std::move(etag), ordered_json::array()};
  for (const auto& p : personas) c.entries.push_back(persona_entry(p.persona.id, config_of(p)));
  return c;
}

// A data folder of its own, and an environment that chooses nothing.
struct Env {
  // Must be declared before env, whose initializer uses its path. Destruction runs the other way
  // round, so the variables are released while the folder still exists.
  TempDir dir{"kv-bootstrap"};
  ScopedEnv env{{"KESTAVION_DATA_DIR", dir.path().string()},
                {"KESTAVION_PERSONA_SOURCE", std::nullopt},
                {"KESTAVION_PERSONA_CHANNEL", std::nullopt},
                {"KESTAVION_API_URL", std::nullopt}};
  fs::path cache() const { return dir.path() / "personas-cache.bin"; }
};

// WithoutACache also passes an empty text, so the derivation has to succeed for that too.
CacheKey key_of(std::string_view api_key) { return *derive_cache_key(api_key); }

// The channel and the time are values that no test uses for its source or clock. A cache stored
// for "old-channel" is still accepted by a source on "stable", so the tests also show that the
// channel does not invalidate it. A failed ASSERT leaves only this helper, not the calling test.
void put_cache(const fs::path& path, std::string_view api_key, std::string etag, std::vector<Persona> personas) {
  ASSERT_TRUE(save_persona_cache(path, key_of(api_key), CachedPersonas{1, std::move(etag), "old-channel", 7, std::move(personas)}));
}

// A load error and a missing cache both come back as nullopt; callers that must tell them apart
// look at the log instead.
std::optional<CachedPersonas> cache_content(const fs::path& path, std::string_view api_key) {
  auto r = load_persona_cache(path, key_of(api_key));
  return r ? *r : std::nullopt;
}

// Waits until a request carries this If-None-Match.
bool wait_for_tag(const FakeApiServer& server, std::string_view tag) {
  // Request n is awaited before it is read at index n - 1, so the requests are examined in order
  // and none is skipped. The search ends after 199 requests, or earlier if the next one takes
  // longer than 10 seconds.
  for (std::size_t n = 1; n < 200; ++n) {
    if (!server.wait_for(kPersonasPath, n, 10s)) return false;
    if (server.requests_to(kPersonasPath)[n - 1].header("If-None-Match") == tag) return true;
  }
  return false;
}

}  // namespace

TEST(PersonaSource, EnvironmentThenSettingsThenDefaults) {
  struct Case {
    const char* what;
    std::optional<std::string> env_source, env_channel, setting_source, setting_channel;
    PersonaSource::Kind kind;
    std::string channel;
  };
  // The variable wins if it holds a usable word, otherwise the setting counts, otherwise the
  // default. "  LOCAL \t" is trimmed and compared without case, so it beats the setting "server".
  // "files" is a usable word too: it hides the setting "local" and means server. "loc\xff" is
  // treated like a blank, so there the setting "local" decides. Trimming only serves to detect a
  // blank channel; " beta " itself is kept with its blanks.
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt, std::nullopt, std::nullopt, PersonaSource::Kind::Server, "stable"},
      {"local in capitals with blanks", "  LOCAL \t", std::nullopt, "server", std::nullopt, PersonaSource::Kind::Local, ""},
      {"any other word", "files", std::nullopt, "local", std::nullopt, PersonaSource::Kind::Server, "stable"},
      {"blank variable falls through", "  ", std::nullopt, "Local", std::nullopt, PersonaSource::Kind::Local, ""},
      {"blank setting falls through", std::nullopt, std::nullopt, " ", std::nullopt, PersonaSource::Kind::Server, "stable"},
      {"channel kept untrimmed", std::nullopt, " beta ", std::nullopt, "nightly", PersonaSource::Kind::Server, " beta "},
      {"blank channel variable", std::nullopt, "\t", std::nullopt, "nightly", PersonaSource::Kind::Server, "nightly"},
      {"blank channel setting", std::nullopt, std::nullopt, std::nullopt, "", PersonaSource::Kind::Server, "stable"},
      {"variable not UTF-8", "loc\xff", std::nullopt, "local", std::nullopt, PersonaSource::Kind::Local, ""},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so the variables of one case are undone before the next one starts.
    ScopedEnv env({{"KESTAVION_PERSONA_SOURCE", c.env_source},
                   {"KESTAVION_PERSONA_CHANNEL", c.env_channel},
                   {"KESTAVION_API_URL", std::nullopt}});
    const auto source = persona_source_from_env({c.setting_source, c.setting_channel});
    EXPECT_EQ(source.kind, c.kind) << c.what;
    EXPECT_EQ(source.channel, c.channel) << c.what;
    if (source.kind == PersonaSource::Kind::Server) {
      EXPECT_EQ(source.api_url, builtin_api_base()) << c.what;
    }
  }
  EXPECT_EQ(PersonaSource::server("beta", "https://x").display(), "server(beta)");
  EXPECT_EQ(PersonaSource::local().display(), "local");

  // A plain http address on the loopback interface is taken over from the variable.
  ScopedEnv api({{"KESTAVION_API_URL", "http://127.0.0.1:9"}, {"KESTAVION_PERSONA_SOURCE", std::nullopt}});
  EXPECT_EQ(persona_source_from_env({}).api_url, "http://127.0.0.1:9");
  // Plain http to another host is ignored in favour of the built-in address. This scope lies on
  // top of the previous one, which keeps the source variable unset.
  ScopedEnv remote({{"KESTAVION_API_URL", "http://api.example.org"}});
  EXPECT_EQ(persona_source_from_env({}).api_url, builtin_api_base());
}

TEST(PersonaSource, PersonasDirFollowsTheDataFolder) {
  {
    ScopedEnv env({{"KESTAVION_DATA_DIR", "/srv/kv"}});
    EXPECT_EQ(personas_dir(), fs::path("/srv/kv/personas"));
  }
  // Each of these variables can lead to a data folder on some platform, so all of them have to go
  // before the result can be empty.
  ScopedEnv none({{"KESTAVION_DATA_DIR", std::nullopt}, {"APPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
                  {"HOME", std::nullopt}});
  EXPECT_EQ(personas_dir(), std::nullopt);
}

// The steps share one data folder and one server, so their order matters: nothing may write a
// cache before the last step, and the request count must still be zero after the first two.
TEST(PersonaBootstrap, WithoutACache) {
  Env env;
  FakeApiServer server;
  kestavion_base::Runtime runtime(1);
  const BootstrapOptions options{.runtime = &runtime, .refresh_interval = 20ms, .clock = [] { return std::uint64_t{42}; }};
  const auto source = PersonaSource::server("beta", server.base_url());

  // Local source: the built-ins, nothing read or sent.
  auto local = bootstrap_personas(PersonaSource::local(), "k", options);
  EXPECT_EQ(local.origin, BootstrapOrigin::LocalBuiltin);
  EXPECT_EQ(local.personas, builtin_personas());
  EXPECT_FALSE(local.cache_path);

  // No key: nothing read or sent, the cache path is still reported.
  klog::ScopedCapture logs;
  // A missing key is nullopt; the empty string further down counts as a key and does lead to a
  // request.
  auto no_key = bootstrap_personas(source, std::nullopt, options);
  EXPECT_EQ(no_key.origin, BootstrapOrigin::Empty);
  EXPECT_EQ(no_key.cache_path, env.cache());
  EXPECT_TRUE(logs.contains(klog::Level::Warn, "persona bootstrap: server source but no api key, returning empty",
                            "kestavion_persona::bootstrap"));
  EXPECT_EQ(server.count(kPersonasPath), 0u);

  // 304 although no tag was sent, then a failing server: empty.
  server.script("GET", kPersonasPath, {Reply::status_only(304), Reply::text(500, "kaputt")});
  // Each scripted reply serves one request: this call uses up the 304, the next bootstrap gets the
  // 500.
  EXPECT_EQ(bootstrap_personas(source, "k", options).origin, BootstrapOrigin::Empty);
  EXPECT_TRUE(logs.contains(klog::Level::Warn, "persona bootstrap: 304 without prior etag, treating as empty"));
  EXPECT_EQ(bootstrap_personas(source, "k", options).origin, BootstrapOrigin::Empty);
  EXPECT_TRUE(logs.contains(klog::Level::Warn, "persona bootstrap: fetch failed, no cache available"));
  // Neither of the two failed attempts may leave a cache file behind.
  EXPECT_FALSE(fs::exists(env.cache()));

  // A new list: used and saved; no refresh is started on this path.
  const auto list = server_personas(" (neu)");
  serve_personas(server, catalog_of("\"v1\"", list));
  auto fresh = bootstrap_personas(source, "", options);  // an empty key is a key
  EXPECT_EQ(fresh.origin, BootstrapOrigin::ServerFresh);
  EXPECT_EQ(fresh.personas, list);
  EXPECT_EQ(fresh.etag, "\"v1\"");
  const auto saved = cache_content(env.cache(), "");
  ASSERT_TRUE(saved);
  // Comparing the whole record shows where its parts come from: "beta" is the channel of the
  // source and 42 is the value of the clock.
  EXPECT_EQ(*saved, (CachedPersonas{1, "\"v1\"", "beta", 42, list}));
  // The wait below spans ten refresh intervals of 20 ms, so a refresh started by mistake would
  // raise this count.
  const auto requests = server.count(kPersonasPath);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.count(kPersonasPath), requests);
}

// Every case starts with a cache tagged "v1". If the server holds the same tag it answers 304 and
// the cache stays; with "v2" it sends its list, which replaces the cached one. A failed validation
// must not cost the user the cached list.
TEST(PersonaBootstrap, WithACacheRevalidatesAndStartsTheRefresh) {
  struct Case {
    const char* what;
    std::string server_etag;        // the list the server holds
    std::optional<Reply> scripted;  // answered first instead
    BootstrapOrigin origin;
    const char* log;
  };
  const Case cases[] = {
      {"server confirms", "\"v1\"", std::nullopt, BootstrapOrigin::Cache, "persona bootstrap: server confirms cache is current"},
      {"server fails", "\"v1\"", Reply::text(500, "kaputt"), BootstrapOrigin::Cache,
       "persona bootstrap: validation fetch failed, keeping cache"},
      {"server down", "\"v1\"", Reply::close_connection(), BootstrapOrigin::Cache,
       "persona bootstrap: validation fetch failed, keeping cache"},
      {"server has news", "\"v2\"", std::nullopt, BootstrapOrigin::ServerFresh,
       "persona bootstrap: server has newer data, swapping cache"},
  };
  for (const auto& c : cases) {
    Env env;
    FakeApiServer server;
    serve_personas(server, catalog_of(c.server_etag, server_personas(" (server)")));
    // Only the first request, the validation, gets this reply; the refresh that follows is
    // answered from the catalog.
    if (c.scripted) server.script("GET", kPersonasPath, {*c.scripted});
    put_cache(env.cache(), "key", "\"v1\"", server_personas(" (cache)"));
    klog::ScopedCapture logs;
    {
      // The inner block ends the runtime before the recorded requests are read, and before the
      // server and the data folder used by its refresh are destroyed.
      kestavion_base::Runtime runtime(1);
      auto result = bootstrap_personas(PersonaSource::server("stable", server.base_url()), "key",
                                       {.runtime = &runtime, .refresh_interval = 50ms, .clock = [] { return std::uint64_t{9}; }});
      EXPECT_EQ(result.origin, c.origin) << c.what;
      // One comparison covers both outcomes, because in the cases that keep the cache the server's
      // tag is also "v1".
      EXPECT_EQ(result.etag, c.server_etag) << c.what;
      EXPECT_EQ(result.personas, server_personas(c.origin == BootstrapOrigin::Cache ? " (cache)" : " (server)")) << c.what;
      EXPECT_TRUE(logs.contains(klog::Level::Info, "persona bootstrap: cache hit, validating with server")) << c.what;
      // Only a failed validation is a warning; a confirmed cache and a newer list are both logged
      // as information.
      EXPECT_TRUE(logs.contains(c.origin == BootstrapOrigin::Cache && c.scripted ? klog::Level::Warn : klog::Level::Info, c.log))
          << c.what;
      // The file must match the returned list: rewritten after news, untouched after a failure.
      EXPECT_EQ(cache_content(env.cache(), "key")->etag, c.server_etag) << c.what;
      // The refresh goes on asking with the tag of the list the bootstrap returned.
      ASSERT_TRUE(server.wait_for(kPersonasPath, 3, 10s)) << c.what;
    }
    const auto reqs = server.requests_to(kPersonasPath);
    // Request 0 is the validation by the bootstrap and request 1 the first refresh. With news they
    // carry "v1" and then "v2".
    EXPECT_EQ(reqs[0].header("If-None-Match"), "\"v1\"") << c.what;
    EXPECT_EQ(reqs[1].header("If-None-Match"), c.server_etag) << c.what;
  }
}

TEST(PersonaBootstrap, CacheUnderAnotherKeyOrNoDataFolder) {
  {
    Env env;
    FakeApiServer server;
    serve_personas(server, catalog_of("\"v1\"", server_personas("")));
    // Written under a different key, so loading it with "new key" fails and the bootstrap has to
    // go on as if there were no cache.
    put_cache(env.cache(), "old key", "\"v0\"", {});
    klog::ScopedCapture logs;
    auto result = bootstrap_personas(PersonaSource::server("stable", server.base_url()), "new key");
    EXPECT_EQ(result.origin, BootstrapOrigin::ServerFresh);
    EXPECT_TRUE(logs.contains(klog::Level::Warn, "persona cache load failed, ignoring"));
    // No tag may be sent from an unreadable cache: a 304 would leave the bootstrap without any
    // list.
    EXPECT_FALSE(server.requests_to(kPersonasPath)[0].header("If-None-Match"));
    // The unreadable file does not block saving; it is replaced by one that opens with the new
    // key.
    EXPECT_EQ(cache_content(env.cache(), "new key")->etag, "\"v1\"");
  }
  // Without a data folder nothing is read or written, the request is still made.
  ScopedEnv none({{"KESTAVION_DATA_DIR", std::nullopt}, {"APPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
                  {"HOME", std::nullopt}});
  FakeApiServer server;
  auto result = bootstrap_personas(PersonaSource::server("stable", server.base_url()), "k");
  EXPECT_EQ(result.origin, BootstrapOrigin::ServerFresh);
  EXPECT_FALSE(result.cache_path);
  // No catalog was set on this server, so the two personas are the ones it serves by itself.
  EXPECT_EQ(result.personas.size(), 2u);
}

// The first part follows one refresh through a failure, a 304 and a new list. The second part
// makes saving impossible and checks that the requests continue.
TEST(PersonaBackgroundRefresh, WaitsThenReplacesOnlyTheCacheFile) {
  Env env;
  FakeApiServer server;
  // The returned handle lets the test exchange the list while the server is running.
  auto catalog = serve_personas(server, catalog_of("\"v1\"", server_personas(" (v1)")));
  server.script("GET", kPersonasPath, {Reply::text(503, "wartung")});
  klog::ScopedCapture logs;
  {
    kestavion_base::Runtime runtime(1);
    // Atomic because the clock may be read on a runtime thread while the test changes the value.
    std::atomic<std::uint64_t> now{100};
    // Taken before the refresh is spawned, so the measured time cannot come out shorter than the
    // real wait.
    const auto start = std::chrono::steady_clock::now();
    spawn_background_refresh(RefreshParams{"beta", server.base_url(), "key", env.cache(), "\"v1\""},
                             {.runtime = &runtime, .refresh_interval = 150ms, .clock = [&] { return now.load(); }});
    // Nothing at once: the first request comes after the interval.
    ASSERT_TRUE(server.wait_for(kPersonasPath, 1, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    ASSERT_TRUE(server.wait_for(kPersonasPath, 2, 10s));  // a failure, then 304
    // Set before the catalog changes; the other way round, "v2" could be saved with the old time
    // 100.
    now = 200;
    catalog.set(catalog_of("\"v2\"", server_personas(" (v2)")));
    // Later requests carry the tag of the newest list.
    ASSERT_TRUE(wait_for_tag(server, "\"v2\""));
  }
  EXPECT_EQ(server.requests_to(kPersonasPath)[0].header("If-None-Match"), "\"v1\"");
  EXPECT_TRUE(logs.contains(klog::Level::Warn, "persona background refresh: fetch failed (will retry)"));
  EXPECT_TRUE(logs.contains(klog::Level::Info, "persona background refresh: not modified"));
  EXPECT_TRUE(logs.contains(klog::Level::Info, "persona background refresh: new data"));
  // The time 200 shows that the clock is read when the new list arrives and not when the refresh
  // is started.
  EXPECT_EQ(cache_content(env.cache(), "key"), (CachedPersonas{1, "\"v2\"", "beta", 200, server_personas(" (v2)")}));

  // A save that fails is logged and the refresh goes on.
  fs::remove(env.cache());
  // A directory with content now occupies the cache path, so no file can be put there.
  fs::create_directories(env.cache() / "x");
  // A tag other than "v2" is needed: with a 304 there would be nothing to save and so no failure
  // to log.
  catalog.set(catalog_of("\"v3\"", {}));
  logs.clear();
  {
    kestavion_base::Runtime runtime(1);
    spawn_background_refresh(RefreshParams{"beta", server.base_url(), "key", env.cache(), "\"v2\""},
                             {.runtime = &runtime, .refresh_interval = 20ms});
    ASSERT_TRUE(server.wait_for(kPersonasPath, 6, 10s));
  }
  EXPECT_TRUE(logs.contains(klog::Level::Warn, "background refresh: cache save failed"));
}
