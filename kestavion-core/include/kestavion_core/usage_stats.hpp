#pragma once
// The usage statistics of the statistics panel: three buckets (today, week, total), the typing
// speed they are compared against, the speed-up and the streak of days with dictations.
//
//   auto stats = compute_usage_stats(read_stats(), cfg.stats.typing_wpm, now_ms(), today_cut, week_cut);
//   answer(stats.to_json());
#include "kestavion_base/json.hpp"
#include "kestavion_core/records.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestavion_core {

inline constexpr std::uint64_t DAY_MS = 86'400'000;
inline constexpr std::uint64_t WEEK_MS = 604'800'000;

struct UsageBucket {
  std::uint64_t words = 0;
  std::uint64_t chars = 0;  // always 0
  std::uint64_t dictations = 0;
  double audio_seconds = 0.0;
  double time_saved_seconds = 0.0;
  double speaking_wpm = 0.0;

  // Writes `key` with the bucket object (keys in the order above) into `object`.
  void serialize(kestavion_base::json::ordered_json& object, std::string_view key) const;

  bool operator==(const UsageBucket&) const = default;
};

struct UsageStats {
  UsageBucket today;
  UsageBucket week;
  UsageBucket total;
  std::uint32_t typing_wpm = 0;
  double speedup_factor = 0.0;
  std::uint32_t streak_days = 0;

  // {today, week, total, typing_wpm, speedup_factor, streak_days}
  kestavion_base::json::ordered_json to_json() const;

  bool operator==(const UsageStats&) const = default;
};

// Words of a text: maximal runs of characters that are not Unicode white space.
std::uint64_t count_words(std::string_view text);

// The statistics line a history entry stands for (used to fill an empty statistics file once):
// the words of the rewritten text when it is not blank, else of the raw text.
StatsEntry stats_entry_from_history(const HistoryEntry& entry);

// `typing_wpm` 0 counts as 1. Without a today cut-off the last 24 hours count as today and days
// are UTC days; with one, days are counted in 24-hour steps from it (day 0 starts at the cut-off).
// Without a week cut-off the week is the last 7 × 24 hours.
UsageStats compute_usage_stats(const std::vector<StatsEntry>& entries, std::uint32_t typing_wpm, std::uint64_t now_ms,
                               std::optional<std::uint64_t> today_cutoff_ms,
                               std::optional<std::uint64_t> week_cutoff_ms);

}  // namespace kestavion_core
