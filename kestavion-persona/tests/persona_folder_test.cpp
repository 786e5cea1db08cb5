/*
 * Covers the three operations on a folder of persona files: install_builtin_personas,
 * load_local_personas and remove_legacy_persona_files. Each test lays out a folder with good,
 * edited, foreign and misnamed entries, runs an operation and compares the names or ids that
 * remain. File names decide what gets deleted, while the id inside a file decides whether it is
 * loaded.
 */
#include "kestavion_persona/builtins.hpp"
#include "kestavion_persona/persona_folder.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

using namespace kestavion_persona;
using kestavion_testing::TempDir;
namespace fs = std::filesystem;
namespace klog = kestavion_base::log;

namespace {

void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// A set, because directory iteration has no fixed order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Keeps order and repeats, as both are part of what the load tests check.
std::vector<std::string> ids_of(const std::vector<Persona>& list) {
  std::vector<std::string> ids;
  for (const auto& p : list) ids.push_back(p.persona.id);
  return ids;
}

// Starts from the first built-in, so the text is a complete, readable persona and a load can
// refuse it on account of its id alone.
std::string toml_of(std::string id, std::string name = "Eigene") {
  Persona p = builtin_personas()[0];
  p.persona.id = std::move(id);
  p.persona.name = std::move(name);
  return *persona_to_toml(p);
}

}  // namespace

TEST(PersonaFolder, InstallWritesTheBuiltInsOverEditsAndRemovesOnlyForeignPersonaFiles) {
  TempDir root("kv-personas");
  const fs::path dir = root.path() / "a" / "personas";
  fs::create_directories(dir);
  write_text(dir / "standard.toml", toml_of("standard", "Bearbeitet"));
  write_text(dir / "custom.toml", toml_of("custom"));
  write_text(dir / "UPPER.TOML", toml_of("upper"));
  write_text(dir / ".toml", "x");
  write_text(dir / "notes.txt", "x");
  fs::create_directory(dir / "folder.toml");

  klog::ScopedCapture logs;
  ASSERT_TRUE(install_builtin_personas(dir));
  // Of the foreign entries only custom.toml is gone. The extension match is case-sensitive, a file
  // named just ".toml" has no extension for std::filesystem, and folder.toml is a directory.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"roh.toml", "standard.toml", "social-media.toml", "email-de.toml",
                                                  "UPPER.TOML", ".toml", "notes.txt", "folder.toml"}));
  EXPECT_TRUE(logs.contains(klog::Level::Info, "removed orphan persona file (not in BUILTIN_STYLE_IDS)", "kestavion_persona"));
  EXPECT_TRUE(logs.contains(klog::Level::Info, "wrote builtin persona (forced canonical content)", "kestavion_persona"));

  auto loaded = load_local_personas(dir);
  ASSERT_TRUE(loaded);
  // File-name order, the same on every machine.
  EXPECT_EQ(ids_of(*loaded), (std::vector<std::string>{"email-de", "roh", "social-media", "standard"}));
  // Equality with the built-in shows that the edited name "Bearbeitet" was overwritten.
  EXPECT_EQ(loaded->back(), builtin_personas()[1]);
}

TEST(PersonaFolder, InstallFailuresKeepWhatIsThere) {
  TempDir root("kv-personas");
  // The folder cannot be created: a file stands in its place.
  write_text(root.path() / "file", "x");
  auto no_dir = install_builtin_personas(root.path() / "file" / "personas");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().kind, PersonaLoadError::Kind::Io);

  // The first write fails: nothing further is written and no orphan is removed.
  const fs::path dir = root.path() / "personas";
  // A folder under the temporary's name makes the write of roh.toml fail, and that is the first
  // one attempted.
  fs::create_directories(dir / "roh.toml.tmp");
  write_text(dir / "standard.toml", toml_of("standard", "Alt"));
  write_text(dir / "custom.toml", toml_of("custom"));
  auto failed = install_builtin_personas(dir);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("io: ")) << failed.error().display();
  EXPECT_TRUE(fs::exists(dir / "custom.toml"));
  EXPECT_FALSE(fs::exists(dir / "roh.toml"));

  auto loaded = load_local_personas(dir);
  ASSERT_TRUE(loaded);
  // custom.toml is still on the disk but is left out of the result, as its id is not a built-in
  // one.
  ASSERT_EQ(ids_of(*loaded), std::vector<std::string>{"standard"});
  EXPECT_EQ(loaded->front().persona.name, "Alt");
}

TEST(PersonaFolder, LoadSkipsBrokenAndForeignFiles) {
  TempDir dir("kv-personas");
  // File names and ids differ on purpose: a and b load, c lacks required fields, d has a foreign
  // id, and e repeats the id from b.
  write_text(dir.path() / "b.toml", toml_of("roh", "Roh aus b"));
  write_text(dir.path() / "a.toml", toml_of("email-de", "Mail aus a"));
  write_text(dir.path() / "c.toml", "[persona]\nid = \"standard\"\n");
  write_text(dir.path() / "d.toml", toml_of("eigene"));
  write_text(dir.path() / "e.toml", toml_of("roh", "Roh aus e"));

  klog::ScopedCapture logs;
  auto loaded = load_local_personas(dir.path());
  ASSERT_TRUE(loaded);
  // Ids come from the content; duplicates stay.
  EXPECT_EQ(ids_of(*loaded), (std::vector<std::string>{"email-de", "roh", "roh"}));
  // The first "roh" is the one from b.toml, since files are taken in name order.
  EXPECT_EQ((*loaded)[1].persona.name, "Roh aus b");
  EXPECT_TRUE(logs.contains(klog::Level::Warn, "failed to load persona", "kestavion_persona"));
  EXPECT_TRUE(logs.contains(klog::Level::Warn, "ignoring non-builtin persona file (custom personas are disabled)"));

  auto missing = load_local_personas(dir.path() / "none");
  ASSERT_FALSE(missing);
  // A missing folder is an error here, unlike a missing cache file, which counts as empty.
  EXPECT_EQ(missing.error().kind, PersonaLoadError::Kind::Io);
}

TEST(PersonaFolder, LegacyCleanupRemovesTheFolderOnlyWhenEmpty) {
  TempDir root("kv-personas");
  const fs::path only = root.path() / "only";
  fs::create_directories(only);
  write_text(only / "roh.toml", "x");
  write_text(only / "custom.toml", "x");
  klog::ScopedCapture logs;
  // Both files hold just "x" and are still counted, so the cleanup goes by name and does not
  // parse.
  EXPECT_EQ(remove_legacy_persona_files(only), 2u);
  EXPECT_FALSE(fs::exists(only));
  EXPECT_TRUE(logs.contains(klog::Level::Info, "legacy persona files cleaned up (server-source active)"));

  const fs::path mixed = root.path() / "mixed";
  fs::create_directories(mixed);
  write_text(mixed / "roh.toml", "x");
  write_text(mixed / "notes.TOML", "x");
  // The upper-case extension does not match, so notes.TOML stays and keeps the folder alive.
  EXPECT_EQ(remove_legacy_persona_files(mixed), 1u);
  EXPECT_EQ(names_in(mixed), std::set<std::string>{"notes.TOML"});
  EXPECT_TRUE(logs.contains(klog::Level::Info, "legacy persona files removed (directory kept, may contain other items)"));

  // Nothing to delete: the folder stays and nothing is logged.
  logs.clear();
  const fs::path empty = root.path() / "empty";
  fs::create_directories(empty);
  EXPECT_EQ(remove_legacy_persona_files(empty), 0u);
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_TRUE(logs.records().empty());
  // An absent folder counts as nothing to remove, not as a failure.
  EXPECT_EQ(remove_legacy_persona_files(root.path() / "absent"), 0u);
}
