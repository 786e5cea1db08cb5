#include "kestavion_core/usage_stats.hpp"

#include "kestavion_base/utf.hpp"

#include <cmath>
#include <limits>
#include <set>

namespace kestavion_core {
namespace {

using ordered_json = kestavion_base::json::ordered_json;

ordered_json f64(double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); }

void add(UsageBucket& b, const StatsEntry& e, double saved) {
  b.words += e.w;
  b.dictations += 1;
  b.audio_seconds += e.a;
  b.time_saved_seconds += saved;
}

void finish(UsageBucket& b) {
  b.chars = 0;
  b.speaking_wpm = (b.dictations > 0 && b.audio_seconds > 0) ? static_cast<double>(b.words) / (b.audio_seconds / 60.0) : 0.0;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

void UsageBucket::serialize(ordered_json& object, std::string_view key) const {
  ordered_json b = ordered_json::object();
  b["words"] = words;
  b["chars"] = chars;
  b["dictations"] = dictations;
  b["audio_seconds"] = f64(audio_seconds);
  b["time_saved_seconds"] = f64(time_saved_seconds);
  b["speaking_wpm"] = f64(speaking_wpm);
  object[std::string(key)] = std::move(b);
}

ordered_json UsageStats::to_json() const {
  ordered_json j = ordered_json::object();
  today.serialize(j, "today");
  week.serialize(j, "week");
  total.serialize(j, "total");
  j["typing_wpm"] = typing_wpm;
  j["speedup_factor"] = f64(speedup_factor);
  j["streak_days"] = streak_days;
  return j;
}

std::uint64_t count_words(std::string_view text) { return kestavion_base::utf::count_words(text); }

StatsEntry stats_entry_from_history(const HistoryEntry& entry) {
  const auto& text = kestavion_base::utf::is_blank(entry.rewritten_text) ? entry.raw_text : entry.rewritten_text;
  return StatsEntry{entry.timestamp_ms, count_words(text), entry.audio_duration_s};
}

UsageStats compute_usage_stats(const std::vector<StatsEntry>& entries, std::uint32_t typing_wpm, std::uint64_t now_ms,
                               std::optional<std::uint64_t> today_cutoff_ms,
                               std::optional<std::uint64_t> week_cutoff_ms) {
  UsageStats s;
  s.typing_wpm = typing_wpm == 0 ? 1 : typing_wpm;
  const double wpm = s.typing_wpm;
  const std::uint64_t today_cut = today_cutoff_ms.value_or(now_ms >= DAY_MS ? now_ms - DAY_MS : 0);
  const std::uint64_t week_cut = week_cutoff_ms.value_or(now_ms >= WEEK_MS ? now_ms - WEEK_MS : 0);
  constexpr auto kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::int64_t signed_cut = today_cut > kMaxI64 ? 0 : static_cast<std::int64_t>(today_cut);

  std::set<std::int64_t> days;
  for (const auto& e : entries) {
    double saved = static_cast<double>(e.w) / wpm * 60.0 - (e.a + 1.5);
    if (saved < 0) saved = 0;
    add(s.total, e, saved);
    if (e.ts >= week_cut) add(s.week, e, saved);
    if (e.ts >= today_cut) add(s.today, e, saved);
    if (today_cutoff_ms) {
      const auto t = static_cast<std::int64_t>(std::min(e.ts, kMaxI64));
      days.insert(floor_div(t - signed_cut, static_cast<std::int64_t>(DAY_MS)));
    } else {
      days.insert(static_cast<std::int64_t>(e.ts / DAY_MS));
    }
  }
  finish(s.today);
  finish(s.week);
  finish(s.total);
  s.speedup_factor = s.total.speaking_wpm > 0 ? s.total.speaking_wpm / wpm : 0.0;
  if (!days.empty()) {
    std::int64_t day = today_cutoff_ms ? 0 : static_cast<std::int64_t>(now_ms / DAY_MS);
    while (days.contains(day)) {
      ++s.streak_days;
      --day;
    }
  }
  return s;
}

}  // namespace kestavion_core
