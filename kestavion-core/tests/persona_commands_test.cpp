/*
 * Exercises listing the personas and switching the active one. A switch looks the id up in the
 * given list, builds a persona snapshot and a rewriter, puts them in their two cells and stores
 * the id as the default in the settings file. An unknown id stops before any of this, while a
 * failed save is only logged. Tests that switch create a DataFolder first, because a successful
 * switch writes settings to disk. No test sends a rewrite, so the proxy address is never
 * contacted.
 */
#include "kestavion_core/persona_commands.hpp"

#include "config_fixture.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_core/config.hpp"
#include "kestavion_persona/builtins.hpp"

#include <gtest/gtest.h>

using namespace kestavion_core;
using kestavion_core::config::test_support::DataFolder;
using kestavion_persona::builtin_personas;
using kestavion_providers::ActiveRewriter;
namespace klog = kestavion_base::log;
using namespace std::chrono_literals;

namespace {

// Both lambdas return copies of what they own, so the sources stay usable after this function
// returns. An empty optional stands for an account without a key.
persona_runtime::ActivationSources with_key(std::optional<std::string> key) {
  return {[key] { return key; }, [] { return std::string("http://127.0.0.1:9/proxy"); }, {.request_timeout = 2s}};
}

// The state a switch works on, starting with the raw profile "roh" and the no-op rewriter, so a
// refused switch can be told from one that went through.
struct Cells {
  PersonaList personas{builtin_personas()};
  ActivePersonaCell active{builtin_raw_profile()};
  ActiveRewriterCell rewriter{ActiveRewriter::noop()};

  // The default key is not blank, so a persona that rewrites through mistral gets a real rewriter
  // unless a test passes std::nullopt.
  std::expected<void, std::string> set(std::string_view id, std::optional<std::string> key = "k") {
    return set_active_persona(id, personas, active, rewriter, with_key(std::move(key)));
  }
};

}  // namespace

TEST(PersonaCommands, ListAnswersSummariesInListOrderAndKeyOrder) {
  Cells cells;
  auto list = list_personas(cells.personas);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  // Compared as dumped text because the order of the keys is part of the check; comparing values
  // alone would miss a reordering.
  EXPECT_EQ(kestavion_base::json::dump((*list)[0].to_json()),
            R"({"id":"roh","name":"Roh","description":"Wörtliche Transkription, 100 % Original. Keine KI-Nachbearbeitung. )"
            R"(Schnellster Modus.","rewrite_enabled":false,"rewrite_provider":"noop","rewrite_model":""})");
  EXPECT_EQ((*list)[3], (PersonaSummary{"email-de", "E-Mail", "Formelle deutsche E-Mail mit Anrede, Absätzen und Grußformel.",
                                        true, "mistral", "mistral-small-latest"}));
  const auto json = to_json(*list);
  EXPECT_EQ(json[1]["id"], "standard");
  EXPECT_EQ(json[2]["id"], "social-media");

  // No personas must give an empty JSON array, not null.
  PersonaList empty{{}};
  EXPECT_EQ(kestavion_base::json::dump(to_json(*list_personas(empty))), "[]");
  EXPECT_EQ(*get_active_persona(cells.active), "roh");
}

TEST(PersonaCommands, UnknownIdsAreRefusedAndChangeNothing) {
  DataFolder folder;
  Cells cells;
  struct Case {
    std::string id;
    std::string message;
  };
  // Ids match exactly: neither case nor surrounding blanks are adjusted. The message repeats the
  // id unchanged, even with a newline in it.
  const Case cases[] = {
      {"Standard", "Profil „Standard\" nicht gefunden"},
      {" standard ", "Profil „ standard \" nicht gefunden"},
      {"", "Profil „\" nicht gefunden"},
      {"standard\n", "Profil „standard\n\" nicht gefunden"},
  };
  for (const auto& c : cases) {
    auto r = cells.set(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_EQ(*get_active_persona(cells.active), "roh");
  EXPECT_TRUE(cells.rewriter.get().is_noop());
  // A refused id must not create the settings file either.
  EXPECT_FALSE(std::filesystem::exists(folder.file()));

  PersonaList empty{{}};
  // "standard" is a built-in id, yet it is refused: only the list passed in counts.
  EXPECT_FALSE(set_active_persona("standard", empty, cells.active, cells.rewriter, with_key("k")));
}

TEST(PersonaCommands, SwitchReplacesBothCellsAndRemembersTheDefault) {
  DataFolder folder;
  Cells cells;
  klog::ScopedCapture logs;
  ASSERT_TRUE(cells.set("email-de"));
  EXPECT_EQ(*get_active_persona(cells.active), "email-de");
  // The built-in order is roh, standard, social-media, email-de, so index 3 is the persona just
  // chosen.
  EXPECT_EQ(cells.active.get(), ActivePersona::from_persona(builtin_personas()[3]));
  EXPECT_EQ(cells.rewriter.get().provider_name(), "mistral");
  // Loads the settings again, so the check sees what was saved and not what the cells hold.
  EXPECT_EQ(config::load_config().app_styles.default_, "email-de");
  EXPECT_TRUE(logs.contains(klog::Level::Info, "aktive Persona gewechselt", "kestavion_app::commands"));

  // Without an account key the persona still switches; its rewriter is the no-op one.
  ASSERT_TRUE(cells.set("standard", std::nullopt));
  EXPECT_EQ(cells.active.get().id, "standard");
  EXPECT_TRUE(cells.rewriter.get().is_noop());

  // The active id again: both cells rebuilt, the setting written again.
  ASSERT_TRUE(config::update_config([](config::AppConfig& c) { c.app_styles.default_ = "roh"; }));
  ASSERT_TRUE(cells.set("standard"));
  EXPECT_EQ(cells.rewriter.get().provider_name(), "mistral");
  EXPECT_EQ(config::load_config().app_styles.default_, "standard");
}

TEST(PersonaCommands, FailedSettingsSaveLeavesTheSwitchInPlace) {
  DataFolder folder;
  std::filesystem::create_directories(folder.root);
  // A regular file takes the place of a parent directory, so creating the data folder beneath it
  // fails whatever rights the user has. The temporary stream closes at the end of the statement,
  // so the file is there before the path is used.
  std::ofstream(folder.root / "blocker") << "x";
  kestavion_platform::env::ScopedEnv unwritable({{"KESTAVION_DATA_DIR", (folder.root / "blocker" / "Kestavion").string()}});
  Cells cells;
  klog::ScopedCapture logs;
  // The call reports success although saving fails; the failure shows only as a warning in the
  // log.
  ASSERT_TRUE(cells.set("social-media"));
  EXPECT_EQ(*get_active_persona(cells.active), "social-media");
  ASSERT_TRUE(logs.contains(klog::Level::Warn, "app_styles.default konnte nicht persistiert werden", "kestavion_app::commands"));
  for (const auto& r : logs.records()) {
    if (r.message == "app_styles.default konnte nicht persistiert werden") {
      // Only the start of the error is fixed; whatever follows it is left open.
      EXPECT_TRUE(r.field("error")->starts_with("Verzeichnis erstellen fehlgeschlagen: ")) << *r.field("error");
    }
  }
}
