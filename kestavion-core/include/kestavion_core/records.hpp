#pragma once
// The three record files of the data folder, JSON Lines (one compact object per line):
// "stats.jsonl" (StatsEntry), "history.jsonl" (HistoryEntry) and "diagnostics.jsonl"
// (DiagnosticsEntry). Appends create the folder and the file; readers never fail (a missing
// file or unreadable lines count as no records); errors are German texts for the caller to log.
//
//   if (auto r = kestavion_core::append_stats({ts, words, seconds}); !r) klog::warn(..., {{"error", r.error()}});
//   auto newest = kestavion_core::read_history(50);
#include "kestavion_base/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestavion_core {

struct StatsEntry {
  std::uint64_t ts = 0;  // ms since 1970-01-01 UTC
  std::uint64_t w = 0;   // words
  double a = 0.0;        // seconds of speech sent

  bool operator==(const StatsEntry&) const = default;
};

struct HistoryEntry {
  std::uint64_t timestamp_ms = 0;
  std::string profile_id;
  std::string profile_name;
  std::string raw_text;
  std::string rewritten_text;  // "" without a rewrite
  double audio_duration_s = 0.0;

  bool operator==(const HistoryEntry&) const = default;
};

struct DiagnosticsEntry {
  std::uint64_t ts = 0;
  std::uint64_t audio_ms_raw = 0;
  std::uint64_t audio_ms_after_vad = 0;
  std::uint64_t audio_ms_after_trim = 0;
  std::uint64_t voxtral_ms = 0;
  std::uint64_t rewrite_ms = 0;
  std::string app_category;  // "" when none
  std::string app_exe;       // "" when none
  std::string persona_id;
  std::uint16_t context_bias_count = 0;
  std::uint32_t words_raw = 0;
  std::uint32_t words_final = 0;
  bool rewrite_active = false;

  bool operator==(const DiagnosticsEntry&) const = default;
};

// The compact JSON line of a record (without the line feed), keys in file order; a float that is
// not finite is written null. Fails with the JSON writer's text (invalid UTF-8 in a text).
std::expected<std::string, std::string> to_json_line(const StatsEntry& e);
std::expected<std::string, std::string> to_json_line(const HistoryEntry& e);
std::expected<std::string, std::string> to_json_line(const DiagnosticsEntry& e);

// A history record as a JSON object, keys in file order; also the shape the history page receives.
kestavion_base::json::ordered_json to_json(const HistoryEntry& e);

// A line read back: every key required, other keys ignored, no duplicates, no text after the object.
std::optional<StatsEntry> stats_from_json_line(std::string_view line);
std::optional<HistoryEntry> history_from_json_line(std::string_view line);

// The files in the data folder; none without a data folder.
std::optional<std::filesystem::path> stats_path();
std::optional<std::filesystem::path> history_path();
std::optional<std::filesystem::path> diagnostics_path();

std::expected<void, std::string> append_stats(const StatsEntry& entry);
std::expected<void, std::string> append_history(const HistoryEntry& entry);
std::expected<void, std::string> append_diagnostics(const DiagnosticsEntry& entry);

std::vector<StatsEntry> read_stats();
// The newest n entries, newest first.
std::vector<HistoryEntry> read_history(std::size_t n);
std::vector<HistoryEntry> read_history_all();

// Keeps the last `max_entries` non-blank lines of the history file (blank lines are dropped when
// it is rewritten; the file is left alone when it holds no more than that). The file is replaced
// as a whole, so a failure never leaves it half written.
std::expected<void, std::string> trim_history(std::uint32_t max_entries);
// Deletes the history file; a missing file is success.
std::expected<void, std::string> clear_history_file();

}  // namespace kestavion_core
