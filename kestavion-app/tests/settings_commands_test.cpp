// The settings commands: defaults without a file, the setters' checks with their exact texts (a
// refusal writes nothing), what is stored, the log lines, and the microphone list.
#include "app_fixture.hpp"

#include "kestavion_core/records.hpp"
#include "kestavion_platform/audio_host_driver.hpp"

using namespace app_test;
namespace config = kestavion_core::config;
namespace drv = kestavion_platform::audio::driver;

namespace {

// Sends settings commands by name and compares the JSON answers as text, so field order counts as
// well as values. What a setter did is then checked behind its answer: in the raw text of
// config.toml, through load_config, or with the matching getter. Two settings reach further: the
// history limit also trims the stored entries, and the microphone list comes from a scripted audio
// host. Tests that need a settings file write it first, since the getters create none.
class SettingsCommands : public AppFixture {};

constexpr const char* kAllowedStyles = R"(["roh", "standard", "social-media", "email-de"])";
// The lists are quoted in the refusals, so their order matters too. "auto" is allowed as a source
// only; the targets are the same languages without it.
constexpr const char* kSources =
    R"(["auto", "de", "en", "fr", "es", "it", "nl", "pl", "ru", "tr", "pt", "cs", "sv", "da", "fi", "no", "uk", "ro", "hu", "el"])";
constexpr const char* kTargets =
    R"(["de", "en", "fr", "es", "it", "nl", "pl", "ru", "tr", "pt", "cs", "sv", "da", "fi", "no", "uk", "ro", "hu", "el"])";

}  // namespace

TEST_F(SettingsCommands, GettersAnswerTheDefaultsWithoutWriting) {
  EXPECT_EQ(answer("get_history_config"), R"({"enabled":true,"max_entries":500})");
  EXPECT_EQ(answer("get_app_styles"),
            R"({"auto_detect":true,"email":"email-de","social_media":"social-media","code":"standard",)"
            R"("editor":"roh","browser":"standard","default":"standard"})");
  EXPECT_EQ(answer("get_onboarding_complete"), "false");
  EXPECT_EQ(answer("get_translate_config"), R"({"enabled":false,"source":"auto","target":"de"})");
  EXPECT_EQ(answer("get_usage_cloud_sync"), "false");
  EXPECT_EQ(answer("get_selected_mic"), "null");
  EXPECT_FALSE(std::filesystem::exists(file("config.toml")));
}

// Each row: a setter, its arguments, the answer. Refusals leave the settings file as it was.
TEST_F(SettingsCommands, SetterRefusals) {
  // A file has to exist first, so that the comparison at the end has stored text to hold against.
  ASSERT_TRUE(config::save_config(config::AppConfig{}));
  const std::string before = read("config.toml");
  struct Case {
    const char* command;
    json args;
    std::string expected;
  };
  // IDs and codes are case-sensitive: "Standard" and "DE" are refused. With "auto" on both sides
  // the target's own check answers, before the one for identical languages, and that one applies
  // even while translation is off.
  const Case cases[] = {
      {"set_app_styles", {{"styles", {{"editor", "Standard"}}}},
       fmt::format("Ungueltige Style-ID „Standard\" fuer Feld „editor\". Erlaubt: {}", kAllowedStyles)},
      // The fields are checked in order: email first.
      {"set_app_styles", {{"styles", {{"default", "x"}, {"email", ""}}}},
       fmt::format("Ungueltige Style-ID „\" fuer Feld „email\". Erlaubt: {}", kAllowedStyles)},
      {"set_translate_config", {{"translate", {{"source", "DE"}}}},
       fmt::format("Ungueltige Quellsprache 'DE'. Erlaubt: {}", kSources)},
      {"set_translate_config", {{"translate", {{"source", "auto"}, {"target", "auto"}}}},
       fmt::format("Ungueltige Zielsprache 'auto'. Erlaubt: {}", kTargets)},
      {"set_translate_config", {{"translate", {{"enabled", false}, {"source", "de"}, {"target", "de"}}}},
       "Quell- und Zielsprache duerfen nicht identisch sein."},
      {"set_typing_wpm", {{"wpm", 0}}, "typing_wpm muss > 0 sein"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.command, c.args), "ERR:" + c.expected) << c.command << " " << c.args.dump();
  // Compared once after all rows, so a write by any of them shows here.
  EXPECT_EQ(read("config.toml"), before);
}

TEST_F(SettingsCommands, SettersStoreAndAnswer) {
  // The unknown field is passed over, even with a number as its value, and the fields not given
  // read as their defaults.
  EXPECT_EQ(answer("set_app_styles", {{"styles", {{"email", "roh"}, {"unknown", 1}}}}),
            R"({"auto_detect":true,"email":"roh","social_media":"social-media","code":"standard",)"
            R"("editor":"roh","browser":"standard","default":"standard"})");
  const auto records = logs.records();
  auto line = std::ranges::find_if(records, [](const auto& r) { return r.message == "app_styles persisted"; });
  ASSERT_NE(line, records.end());
  EXPECT_EQ(line->target, "kestavion_app::commands");
  EXPECT_EQ(line->field("email"), "roh");
  // The log line does not carry every style: "code" has no field in it.
  EXPECT_EQ(line->field("code"), std::nullopt);

  // The first 37 characters reach just past the email field: enough to see the switch change and
  // the "roh" stored before survive.
  EXPECT_EQ(answer("set_auto_detect", {{"enabled", false}}).substr(0, 37), R"({"auto_detect":false,"email":"roh","s)");
  // An empty object is a valid request and yields the defaults.
  EXPECT_EQ(answer("set_translate_config", {{"translate", json::object()}}), R"({"enabled":false,"source":"auto","target":"de"})");
  EXPECT_EQ(answer("set_translate_config", {{"translate", {{"enabled", true}, {"target", "el"}}}}),
            R"({"enabled":true,"source":"auto","target":"el"})");
  EXPECT_EQ(answer("set_onboarding_complete", {{"complete", true}}), "null");
  EXPECT_EQ(answer("set_usage_cloud_sync", {{"enabled", true}}), "null");
  // The largest 32-bit value is taken as it is; only 0 is refused.
  EXPECT_EQ(answer("set_typing_wpm", {{"wpm", 4294967295u}}), "null");
  // U+3000 is the ideographic space, so trimming has to know Unicode blanks and not just ASCII
  // ones.
  EXPECT_EQ(answer("set_selected_mic", {{"name", "  Headset (USB)\u3000"}}), "null");
  // The text itself contains )" and would end a plain raw string early, hence the j delimiter.
  EXPECT_EQ(answer("get_selected_mic"), R"j("Headset (USB)")j");

  const auto cfg = config::load_config();
  EXPECT_FALSE(cfg.app_styles.auto_detect);
  EXPECT_EQ(cfg.app_styles.email, "roh");
  EXPECT_EQ(cfg.translate.target, "el");
  EXPECT_TRUE(cfg.onboarding_complete);
  EXPECT_TRUE(cfg.stats.cloud_sync_enabled);
  EXPECT_EQ(cfg.stats.typing_wpm, 4294967295u);
  EXPECT_EQ(answer("get_onboarding_complete"), "true");
  EXPECT_EQ(answer("get_usage_cloud_sync"), "true");

  // A blank, null or missing name stores no microphone.
  for (const json& args : {json{{"name", " \t"}}, json{{"name", nullptr}}, json::object()}) {
    // A name is stored before each round; otherwise null could simply be left over from the round
    // before.
    ASSERT_TRUE(config::update_config([](config::AppConfig& c) { c.audio.selected_mic = "x"; }));
    EXPECT_EQ(answer("set_selected_mic", args), "null");
    EXPECT_EQ(answer("get_selected_mic"), "null") << args.dump();
  }
}

TEST_F(SettingsCommands, HistorySizeHasAFloorAndTrimsTheFile) {
  EXPECT_EQ(answer("set_history_enabled", {{"enabled", false}}), R"({"enabled":false,"max_entries":500})");
  EXPECT_EQ(answer("set_history_max_entries", {{"maxEntries", 4294967295u}}), R"({"enabled":false,"max_entries":4294967295})");
  // Written directly, these entries are stored although history is switched off, and the huge
  // limit set above trims none of them.
  for (std::uint64_t i = 0; i < 12; ++i) ASSERT_TRUE(kestavion_core::append_history({.timestamp_ms = i, .raw_text = "x"}));
  // 0 is raised to the floor of 10 and the file is cut at once: of the entries 0 to 11 the two
  // oldest go, so the first one kept has timestamp 2.
  EXPECT_EQ(answer("set_history_max_entries", {{"maxEntries", 0}}), R"({"enabled":false,"max_entries":10})");
  const auto kept = kestavion_core::read_history_all();
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept.front().timestamp_ms, 2u);
  // 11 lies above the floor and is kept unchanged.
  EXPECT_EQ(answer("set_history_max_entries", {{"maxEntries", 11}}), R"({"enabled":false,"max_entries":11})");
  EXPECT_TRUE(logs.contains(klog::Level::Info, "history max-entries persisted", "kestavion_app::commands"));
}

TEST_F(SettingsCommands, TranslationLanguages) {
  const auto list = call("list_translate_languages").value();
  // "auto" plus 19 languages, in the order of the source list in the refusals: "fr" at index 3,
  // "el" last.
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(kestavion_base::json::dump(list[0]), R"({"code":"auto","label":"Automatisch erkennen","can_target":false})");
  EXPECT_EQ(kestavion_base::json::dump(list[3]), R"({"code":"fr","label":"Französisch","can_target":true})");
  EXPECT_EQ(list[19]["code"], "el");
}

TEST_F(SettingsCommands, SaveErrorsAreAnsweredWithTheirText) {
  kestavion_platform::env::ScopedEnv no_folder(
      {{"KESTAVION_DATA_DIR", std::nullopt}, {"APPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(answer("set_history_enabled", {{"enabled", false}}), "ERR:APPDATA nicht gesetzt");
  EXPECT_EQ(answer("set_selected_mic", {{"name", "x"}}), "ERR:APPDATA nicht gesetzt");
  // Reading does not fail without a folder: it answers the defaults, and the refused switch to
  // false has left no trace.
  EXPECT_EQ(answer("get_history_config"), R"({"enabled":true,"max_entries":500})");
  // The success line belongs after the save and must not appear when that failed.
  EXPECT_FALSE(logs.contains(klog::Level::Info, "history toggle persisted"));
}

TEST_F(SettingsCommands, Microphones) {
  drv::ScopedAudioHost host;
  // A host without devices is an empty list, not an error.
  EXPECT_EQ(answer("list_microphones"), "[]");
  drv::add_device({.name = "Eingebaut"}).value();
  const auto headset = drv::add_device({.name = "Headset"}).value();
  drv::set_default_input(headset);
  // Devices keep the order in which they were added; the default one is marked, not moved to the
  // front.
  EXPECT_EQ(answer("list_microphones"), R"([{"name":"Eingebaut","is_default":false},{"name":"Headset","is_default":true}])");
  drv::fail_enumeration("endpoint service down");
  // Both devices are still there, but a failed enumeration answers with the error alone, the
  // host's reason at its end.
  EXPECT_EQ(answer("list_microphones"), "ERR:Enumeration fehlgeschlagen: input_devices failed: endpoint service down");
}
