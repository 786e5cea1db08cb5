/*
 * Runs load_startup_personas against a data folder on disk and checks four results: the personas
 * returned, the one made active, the files left behind and the log records. Startup supplies the
 * folder and an environment in which the persona variables are unset; a test then overrides single
 * variables with its own ScopedEnv and picks the source through local() or server(). Calling load
 * twice on one Startup plays two program starts in a row, since the folder keeps its files in
 * between. A ScopedCapture has to exist before the load whose records a test wants to read.
 */
#include "kestavion_core/persona_startup.hpp"

#include "config_fixture.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_persona/builtins.hpp"
#include "kestavion_persona/cache.hpp"
#include "kestavion_testing/fake_personas.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace kestavion_core;
using kestavion_core::config::test_support::DataFolder;
using kestavion_persona::builtin_personas;
using kestavion_persona::Persona;
using kestavion_platform::env::ScopedEnv;
using namespace kestavion_testing;
namespace fs = std::filesystem;
namespace klog = kestavion_base::log;
using namespace std::chrono_literals;

namespace {

// A data folder, no persona variables, and activation that needs no settings.
struct Startup {
  DataFolder folder;
  // Unset here so that variables of the machine running the tests can't choose the persona or the
  // source. Unset and empty differ: the table below expects an empty KESTAVION_PERSONA to be
  // searched for as an id.
  ScopedEnv env{{"KESTAVION_PERSONA", std::nullopt},
                {"KESTAVION_PERSONA_SOURCE", std::nullopt},
                {"KESTAVION_PERSONA_CHANNEL", std::nullopt},
                {"KESTAVION_NO_BUILTIN_FALLBACK", std::nullopt},
                {"KESTAVION_API_URL", std::nullopt}};
  kestavion_base::Runtime runtime{1};
  // options keeps the address of runtime, so runtime must stay declared before it: members are
  // built in declaration order and destroyed in reverse.
  StartupPersonaOptions options{{[] { return std::optional<std::string>(); }, [] { return std::string("http://127.0.0.1:9"); }},
                                {.runtime = &runtime}};

  // Spelled out here instead of taken from a result, so that a test can place files before the
  // first load.
  fs::path dir() const { return folder.dir / "personas"; }

  StartupPersonas load(config::AppConfig settings = local()) {
    auto r = load_startup_personas(settings, options);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. The
    // failure is recorded and the next line still has to return something.
    EXPECT_TRUE(r) << r.error();
    // On an error the caller gets no personas and the raw profile, so its later checks fail
    // normally instead of reading a value that isn't there.
    return r ? std::move(*r) : StartupPersonas{{}, {}, builtin_raw_profile(), kestavion_providers::ActiveRewriter::noop()};
  }

  static config::AppConfig local() {
    config::AppConfig c;
    c.cloud.persona_source = "local";
    return c;
  }
  // Leaves persona_source at its default, which the tests below see logged as the server source.
  // Without a key the list ends up empty with origin "Empty".
  static config::AppConfig server(std::optional<std::string> key) {
    config::AppConfig c;
    c.cloud.kestavion_api_key = std::move(key);
    return c;
  }
};

// Binary mode keeps the bytes as given on Windows too. The stream is a temporary, so the file is
// closed when the statement ends; the parent folder must already exist.
void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Keeps the order of the list, so comparing the result checks the order as well as the ids.
std::vector<std::string> ids_of(const std::vector<Persona>& list) {
  std::vector<std::string> ids;
  for (const auto& p : list) ids.push_back(p.persona.id);
  return ids;
}

// Only the name changes and the id stays that of the built-in. A later look at the name therefore
// tells whether the edit survived a load.
std::string standard_edited() {
  Persona p = builtin_personas()[1];
  p.persona.name = "Meine Version";
  return *kestavion_persona::persona_to_toml(p);
}

}  // namespace

TEST(PersonaStartup, LocalSourceInstallsTheBuiltInsAndLoadsThem) {
  Startup s;
  klog::ScopedCapture logs;
  auto fresh = s.load();
  EXPECT_EQ(fresh.personas_dir, s.dir());
  // Loaded from disk, the personas come sorted by id, whereas in builtin_personas() the standard
  // persona has index 1.
  EXPECT_EQ(ids_of(fresh.personas), (std::vector<std::string>{"email-de", "roh", "social-media", "standard"}));
  EXPECT_EQ(fresh.active_persona, ActivePersona::from_persona(builtin_personas()[1]));
  EXPECT_TRUE(fresh.active_rewriter.is_noop());  // no account key
  EXPECT_TRUE(logs.contains(klog::Level::Info, "persona source selected", "kestavion_app"));
  // The source has to be logged before anything else, hence the check on the first record.
  EXPECT_EQ(logs.records().front().field("source"), "local");
  EXPECT_TRUE(logs.contains(klog::Level::Info, "Personas (local) geladen", "kestavion_app"));
  EXPECT_TRUE(logs.contains(klog::Level::Info, "verwende Persona", "kestavion_app"));

  // A foreign persona file goes, an edited built-in is put back, other files stay.
  write_text(s.dir() / "custom.toml", "x");
  write_text(s.dir() / "standard.toml", standard_edited());
  // Has the same content as custom.toml, but an extension in capitals: this file is left alone
  // while custom.toml is removed.
  write_text(s.dir() / "Notiz.TOML", "x");
  auto again = s.load();
  EXPECT_EQ(again.personas.size(), 4u);
  EXPECT_FALSE(fs::exists(s.dir() / "custom.toml"));
  EXPECT_TRUE(fs::exists(s.dir() / "Notiz.TOML"));
  EXPECT_EQ(again.active_persona.name, "Standard");
}

TEST(PersonaStartup, WantedPersonaFromTheEnvironment) {
  Startup s;
  struct Case {
    std::optional<std::string> wanted;
    std::string active_id;
    std::string active_name;
  };
  const Case cases[] = {
      {std::nullopt, "standard", "Standard"},
      {"email-de", "email-de", "E-Mail"},
      {" standard", "roh", "RAW"},   // taken unchanged: no such id
      {"", "roh", "RAW"},            // an empty value is searched for too
      {"loc\xff", "standard", "Standard"},  // not valid UTF-8: the default
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, as does the log capture, so no case can be satisfied by a
    // message from the one before.
    ScopedEnv env({{"KESTAVION_PERSONA", c.wanted}});
    klog::ScopedCapture logs;
    auto r = s.load();
    EXPECT_EQ(r.active_persona.id, c.active_id) << c.active_id;
    EXPECT_EQ(r.active_persona.name, c.active_name) << c.active_id;
    if (c.active_name == "RAW") {
      // The id "roh" also occurs in the loaded list, so the id alone wouldn't prove the fallback.
      // The whole profile is compared.
      EXPECT_EQ(r.active_persona, builtin_raw_profile());
      EXPECT_TRUE(r.active_rewriter.is_noop());
      EXPECT_TRUE(logs.contains(klog::Level::Info, "keine passende Persona gefunden, verwende eingebaute Roh-Persona"));
    }
  }
  // The settings' style default plays no part.
  config::AppConfig settings = Startup::local();
  settings.app_styles.default_ = "email-de";
  EXPECT_EQ(s.load(settings).active_persona.id, "standard");
}

TEST(PersonaStartup, ServerSourceWithoutAnyListFallsBackToTheBuiltIns) {
  Startup s;
  klog::ScopedCapture logs;
  auto r = s.load(Startup::server(std::nullopt));
  // Here the built-ins come straight from memory in their own order, not sorted by id as after a
  // load from disk.
  EXPECT_EQ(r.personas, builtin_personas());
  EXPECT_EQ(r.active_persona.id, "standard");
  // ASSERT, because the loop below would pass without checking anything if the record were absent.
  ASSERT_TRUE(logs.contains(klog::Level::Info, "Personas (server) geladen", "kestavion_app"));
  for (const auto& rec : logs.records()) {
    if (rec.message != "Personas (server) geladen") continue;
    EXPECT_EQ(rec.field("origin"), "Empty");
    EXPECT_EQ(rec.field("count"), "0");
    EXPECT_EQ(rec.field("etag"), "-");
  }
  EXPECT_TRUE(logs.contains(
      klog::Level::Warn,
      "Server-Personas nicht erreichbar UND kein Cache. Falle zurueck auf eingebaute Defaults damit die App startet."));

  // The switch is recognised despite capitals and a trailing space. It stays set until the
  // override further down, where "yes" doesn't count as on and the four built-ins return.
  ScopedEnv hard({{"KESTAVION_NO_BUILTIN_FALLBACK", "TRUE "}});
  logs.clear();
  auto none = s.load(Startup::server(std::nullopt));
  EXPECT_TRUE(none.personas.empty());
  EXPECT_EQ(none.active_persona, builtin_raw_profile());
  EXPECT_TRUE(logs.contains(klog::Level::Warn,
                            "Server-Personas nicht erreichbar UND kein Cache. Hard-Cutover-Modus "
                            "(KESTAVION_NO_BUILTIN_FALLBACK=1): starte ohne Personas, Diktat ohne Persona-Layer."));
  ScopedEnv other({{"KESTAVION_NO_BUILTIN_FALLBACK", "yes"}});
  EXPECT_EQ(s.load(Startup::server(std::nullopt)).personas.size(), 4u);
}

TEST(PersonaStartup, ServerListInUseRemovesOldPersonaFiles) {
  Startup s;
  FakeApiServer server;
  // Declared after server, whose address it publishes, and so undone before the server goes away.
  ScopedEnv api({{"KESTAVION_API_URL", server.base_url()}});
  fs::create_directories(s.dir());
  write_text(s.dir() / "standard.toml", standard_edited());
  write_text(s.dir() / "custom.toml", "x");

  klog::ScopedCapture logs;
  auto fresh = s.load(Startup::server("key"));
  EXPECT_EQ(ids_of(fresh.personas), (std::vector<std::string>{"standard", "roh"}));
  EXPECT_EQ(fresh.active_persona.name, "Standard (Server)");
  // Both files were removed, the edited built-in and the foreign one, and then the emptied folder
  // itself. The cache lies beside that folder, not in it, so it outlives the cleanup.
  EXPECT_FALSE(fs::exists(s.dir()));
  EXPECT_TRUE(logs.contains(klog::Level::Info, "legacy persona files cleaned up (server-source active)"));
  EXPECT_TRUE(fs::exists(s.folder.dir / "personas-cache.bin"));

  // Next start: the cache is confirmed by the server; a folder with other files stays.
  fs::create_directories(s.dir());
  // The content isn't valid TOML, yet the file is still expected to go.
  write_text(s.dir() / "roh.toml", "x");
  write_text(s.dir() / "readme.txt", "x");
  logs.clear();
  auto cached = s.load(Startup::server("key"));
  EXPECT_EQ(cached.personas, fresh.personas);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(s.dir()), fs::directory_iterator()),
            std::vector<fs::path>{s.dir() / "readme.txt"});
  for (const auto& rec : logs.records()) {
    if (rec.message == "Personas (server) geladen") {
      EXPECT_EQ(rec.field("origin"), "Cache");
    }
  }
}

TEST(PersonaStartup, NoDataFolderIsFatal) {
  Startup s;
  // Overrides the data folder of Startup as well as the platform's usual places, so the lookup has
  // nothing left to find.
  ScopedEnv none({{"KESTAVION_DATA_DIR", std::nullopt}, {"APPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
                  {"HOME", std::nullopt}});
  klog::ScopedCapture logs;
  // Called directly, since Startup::load would record the expected error as a test failure.
  auto r = load_startup_personas(Startup::local(), s.options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "APPDATA nicht gesetzt - Personas-Verzeichnis nicht auffindbar");
  // The source is chosen and logged before the missing folder ends the start.
  EXPECT_TRUE(logs.contains(klog::Level::Info, "persona source selected"));
}
