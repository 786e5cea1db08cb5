// The history and statistics commands over the record files of the data folder.
#include "app_fixture.hpp"

#include "kestavion_core/records.hpp"
#include "kestavion_core/usage_stats.hpp"

using namespace app_test;
namespace config = kestavion_core::config;
using kestavion_core::DAY_MS;
using kestavion_core::HistoryEntry;
using kestavion_core::StatsEntry;

namespace {

class HistoryCommands : public AppFixture {
 protected:
  static void add_history(std::uint64_t ts, std::string raw, std::string rewritten = "", double seconds = 2.0) {
    ASSERT_TRUE(kestavion_core::append_history(HistoryEntry{ts, "standard", "Standard", std::move(raw), std::move(rewritten), seconds}));
  }
  static void add_stats(std::uint64_t ts, std::uint64_t words, double seconds) {
    ASSERT_TRUE(kestavion_core::append_stats(StatsEntry{ts, words, seconds}));
  }
  json stats(json args = json::object()) { return json::parse(answer("get_usage_stats", std::move(args))); }
};

}  // namespace

TEST_F(HistoryCommands, ListHistoryNewestFirstWhateverTheSwitchSays) {
  EXPECT_EQ(answer("list_history"),
            fmt::format(R"({{"enabled":true,"max_entries":500,"entries":[],"path":{}}})",
                        json((dir / "history.jsonl").string()).dump()));
  add_history(1, "eins");
  add_history(2, "zwei", "Zwei.", 1.5);
  ASSERT_TRUE(config::update_config([](config::AppConfig& c) { c.history.enabled = false; }));
  const auto view = call("list_history").value();
  EXPECT_EQ(view["enabled"], false);
  ASSERT_EQ(view["entries"].size(), 2u);
  EXPECT_EQ(kestavion_base::json::dump(view["entries"][0]),
            R"({"timestamp_ms":2,"profile_id":"standard","profile_name":"Standard","raw_text":"zwei",)"
            R"("rewritten_text":"Zwei.","audio_duration_s":1.5})");

  kestavion_platform::env::ScopedEnv no_folder(
      {{"KESTAVION_DATA_DIR", std::nullopt}, {"APPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(answer("list_history"), R"({"enabled":true,"max_entries":500,"entries":[],"path":null})");
}

TEST_F(HistoryCommands, ClearHistoryKeepsTheStatistics) {
  EXPECT_EQ(answer("clear_history"), "null");
  add_history(1, "eins");
  add_stats(1, 1, 1.0);
  EXPECT_EQ(answer("clear_history"), "null");
  EXPECT_FALSE(std::filesystem::exists(file("history.jsonl")));
  EXPECT_TRUE(std::filesystem::exists(file("stats.jsonl")));
  EXPECT_TRUE(logs.contains(klog::Level::Info, "history cleared via IPC", "kestavion_app::commands"));
}

TEST_F(HistoryCommands, OpenHistoryFolderOpensTheDataFolderCreatingIt) {
  EXPECT_EQ(answer("open_history_folder"), "null");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(opened, std::vector<std::filesystem::path>{dir});
  EXPECT_TRUE(logs.contains(klog::Level::Info, "opened kestavion appdata folder"));

  open_error = "No such file or directory";
  EXPECT_EQ(answer("open_history_folder"), "ERR:Explorer konnte nicht gestartet werden: No such file or directory");

  const auto blocked = dir / "blocked";
  std::ofstream(blocked) << "a file";
  {
    kestavion_platform::env::ScopedEnv env({{"KESTAVION_DATA_DIR", (blocked / "Kestavion").string()}});
    EXPECT_EQ(answer("open_history_folder").rfind("ERR:Ordner anlegen: ", 0), 0u);
  }
  kestavion_platform::env::ScopedEnv no_folder(
      {{"KESTAVION_DATA_DIR", std::nullopt}, {"APPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(answer("open_history_folder"), "ERR:APPDATA ist nicht gesetzt");
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(HistoryCommands, EmptyStatisticsAndTheTypingSpeedFloor) {
  EXPECT_EQ(answer("get_usage_stats"),
            R"({"today":{"words":0,"chars":0,"dictations":0,"audio_seconds":0.0,"time_saved_seconds":0.0,"speaking_wpm":0.0},)"
            R"("week":{"words":0,"chars":0,"dictations":0,"audio_seconds":0.0,"time_saved_seconds":0.0,"speaking_wpm":0.0},)"
            R"("total":{"words":0,"chars":0,"dictations":0,"audio_seconds":0.0,"time_saved_seconds":0.0,"speaking_wpm":0.0},)"
            R"("typing_wpm":45,"speedup_factor":0.0,"streak_days":0})");
  ASSERT_TRUE(config::update_config([](config::AppConfig& c) { c.stats.typing_wpm = 0; }));
  EXPECT_EQ(stats()["typing_wpm"], 1);
}

// The history fills an empty statistics file once; later calls read the statistics file.
TEST_F(HistoryCommands, LegacyHistoryIsMigratedOnce) {
  add_history(kNow - 1000, "eins zwei drei", " \n");
  add_history(kNow - 2000, "eins", "Eins zwei.");
  add_history(kNow - 3000, " ", "");
  auto s = stats();
  EXPECT_EQ(s["total"]["dictations"], 3);
  EXPECT_EQ(s["total"]["words"], 5);
  EXPECT_EQ(read("stats.jsonl"), fmt::format("{{\"ts\":{},\"w\":3,\"a\":2.0}}\n{{\"ts\":{},\"w\":2,\"a\":2.0}}\n{{\"ts\":{},\"w\":0,\"a\":2.0}}\n",
                                             kNow - 1000, kNow - 2000, kNow - 3000));
  EXPECT_TRUE(logs.contains(klog::Level::Info, "migrated legacy history into stats.jsonl"));
  logs.clear();
  add_history(kNow, "neu");
  EXPECT_EQ(stats()["total"]["dictations"], 3);
  EXPECT_FALSE(logs.contains(klog::Level::Info, "migrated legacy history into stats.jsonl"));
}

// While the statistics file cannot be written the migrated lines still count, and the migration
// is tried again at the next call.
TEST_F(HistoryCommands, MigrationThatCannotAppendStillCounts) {
  add_history(kNow - 1000, "eins zwei");
  std::filesystem::create_directories(file("stats.jsonl"));
  EXPECT_EQ(stats()["total"]["words"], 2);
  EXPECT_EQ(stats()["total"]["words"], 2);
  const auto records = logs.records();
  EXPECT_EQ(std::ranges::count_if(records, [](const auto& r) { return r.message == "stats migration append failed"; }), 2);
}

TEST_F(HistoryCommands, BucketsStreakAndTimeSaved) {
  const std::uint64_t cut = kNow - 5 * 3'600'000;  // today's local midnight, as the page sends it
  add_stats(cut - 1, 45, 10.0);                     // day -1: yesterday, inside the week
  add_stats(cut - 3 * DAY_MS, 10, 70.0);            // day -3: never saves time
  add_stats(cut, 45, 10.0);                         // day 0
  add_stats(kNow + DAY_MS, 5, 0.0);                 // in the future: day 1, today's bucket
  auto s = stats({{"todayCutoffMs", cut}, {"weekCutoffMs", cut - DAY_MS}});
  EXPECT_EQ(s["today"]["dictations"], 2);
  EXPECT_EQ(s["week"]["dictations"], 3);
  EXPECT_EQ(s["total"]["dictations"], 4);
  EXPECT_EQ(s["today"]["time_saved_seconds"], 48.5 + (5.0 / 45 * 60 - 1.5));
  EXPECT_EQ(s["total"]["time_saved_seconds"], 2 * 48.5 + (5.0 / 45 * 60 - 1.5));
  EXPECT_EQ(s["streak_days"], 2);  // days 0 and -1; -2 is missing; day 1 adds nothing

  // Without cut-offs the last 24 hours are today, and days are UTC days: the fixture's clock is
  // 22:13 UTC, so the two entries around `cut` share now's day and the day before has none.
  s = stats();
  EXPECT_EQ(s["today"]["dictations"], 3);
  EXPECT_EQ(s["week"]["dictations"], 4);
  EXPECT_EQ(s["streak_days"], 1);
}

TEST_F(HistoryCommands, CutOffBeforeTheFirstEntryCountsDaysWithFloorDivision) {
  // A cut-off in the future: every entry lies at a negative offset, and -1 ms is day -1, not day 0.
  const std::uint64_t cut = kNow + 10 * DAY_MS;
  add_stats(cut - 1, 1, 1.0);
  EXPECT_EQ(stats({{"todayCutoffMs", cut}})["streak_days"], 0);
  add_stats(cut, 1, 1.0);
  EXPECT_EQ(stats({{"todayCutoffMs", cut}})["streak_days"], 2);
}
