#include "kestavion_core/usage_stats.hpp"

#include <gtest/gtest.h>

using namespace kestavion_core;

namespace {
constexpr uint64_t kNow = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC
}

TEST(UsageStats, EmptyAndTypingSpeedZero) {
  const auto s = compute_usage_stats({}, 0, kNow, std::nullopt, std::nullopt);
  EXPECT_EQ(s.typing_wpm, 1u);
  EXPECT_EQ(s.total, UsageBucket{});
  EXPECT_EQ(s.speedup_factor, 0.0);
  EXPECT_EQ(s.streak_days, 0u);
  EXPECT_EQ(s.to_json().dump(),
            R"({"today":{"words":0,"chars":0,"dictations":0,"audio_seconds":0.0,"time_saved_seconds":0.0,"speaking_wpm":0.0},)"
            R"("week":{"words":0,"chars":0,"dictations":0,"audio_seconds":0.0,"time_saved_seconds":0.0,"speaking_wpm":0.0},)"
            R"("total":{"words":0,"chars":0,"dictations":0,"audio_seconds":0.0,"time_saved_seconds":0.0,"speaking_wpm":0.0},)"
            R"("typing_wpm":1,"speedup_factor":0.0,"streak_days":0})");
}

TEST(UsageStats, TimeSavedAndSpeeds) {
  const auto s = compute_usage_stats({{kNow, 45, 10.0}}, 45, kNow, std::nullopt, std::nullopt);
  EXPECT_DOUBLE_EQ(s.total.time_saved_seconds, 48.5);
  EXPECT_DOUBLE_EQ(s.total.speaking_wpm, 270.0);  // 45 words in 10 s
  EXPECT_DOUBLE_EQ(s.speedup_factor, 6.0);
  EXPECT_EQ(compute_usage_stats({{kNow, 45, 70.0}}, 45, kNow, {}, {}).total.time_saved_seconds, 0.0);
  const auto silent = compute_usage_stats({{kNow, 3, 0.0}, {kNow, 2, 0.0}}, 45, kNow, {}, {});
  EXPECT_EQ(silent.total.dictations, 2u);
  EXPECT_EQ(silent.total.speaking_wpm, 0.0);
}

TEST(UsageStats, BucketsAcrossMidnightAndWeekBoundaries) {
  const uint64_t midnight = kNow - 5 * 3'600'000;  // local midnight 5 hours ago
  const uint64_t monday = midnight - 2 * DAY_MS;
  const std::vector<StatsEntry> entries = {
      {midnight, 1, 1},           // today (exactly at the cut-off)
      {midnight - 1, 10, 1},      // 1 ms before: yesterday, still this week
      {monday, 100, 1},           // this week's first moment
      {monday - 1, 1000, 1},      // last week
      {kNow + DAY_MS, 10000, 1},  // in the future: today, day 1
  };
  const auto s = compute_usage_stats(entries, 45, kNow, midnight, monday);
  EXPECT_EQ(s.today.words, 10001u);
  EXPECT_EQ(s.week.words, 10111u);
  EXPECT_EQ(s.total.words, 11111u);
  EXPECT_EQ(s.total.dictations, 5u);
  EXPECT_EQ(s.streak_days, 4u);  // days 0, -1, -2 (Monday) and -3; the future day 1 does not count
  // Without a week cut-off the week is the last seven days before now.
  const auto rolling = compute_usage_stats(entries, 45, kNow, midnight, std::nullopt);
  EXPECT_EQ(rolling.week.words, 11111u);
  // Without cut-offs: the last 24 hours and UTC days.
  const auto utc = compute_usage_stats(entries, 45, kNow, std::nullopt, std::nullopt);
  EXPECT_EQ(utc.today.words, 10011u);
}

TEST(UsageStats, Streaks) {
  const uint64_t cut = kNow - 1000;
  EXPECT_EQ(compute_usage_stats({{cut, 1, 1}, {cut - 2 * DAY_MS, 1, 1}}, 45, kNow, cut, {}).streak_days, 1u);
  EXPECT_EQ(compute_usage_stats({{cut - 1, 1, 1}}, 45, kNow, cut, {}).streak_days, 0u);
  EXPECT_EQ(compute_usage_stats({{cut + 1, 1, 1}, {cut - DAY_MS, 1, 1}, {cut - DAY_MS - 1, 1, 1}}, 45, kNow, cut, {}).streak_days, 3u);
  // UTC days without a cut-off.
  const uint64_t today0 = kNow / DAY_MS * DAY_MS;
  EXPECT_EQ(compute_usage_stats({{today0, 1, 1}, {today0 - 1, 1, 1}}, 45, kNow, {}, {}).streak_days, 2u);
}

TEST(UsageStats, WordsAndHistoryMigrationEntries) {
  EXPECT_EQ(count_words("  eins zwei\u00a0drei\n vier "), 4u);
  EXPECT_EQ(count_words(" \t "), 0u);
  EXPECT_EQ(stats_entry_from_history({5, "p", "P", "a b c", "  ", 2.0}), (StatsEntry{5, 3, 2.0}));
  EXPECT_EQ(stats_entry_from_history({5, "p", "P", "a b c", "x y", 2.0}).w, 2u);
  EXPECT_EQ(stats_entry_from_history({5, "p", "P", " ", "", 2.0}).w, 0u);
}
