// The history page and the statistics panel.
#include "commands_internal.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_core/records.hpp"
#include "kestavion_core/usage_stats.hpp"
#include "kestavion_platform/atomic_file.hpp"
#include "kestavion_platform/data_dir.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace kestavion_app::commands {

namespace klog = kestavion_base::log;
namespace config = kestavion_core::config;

namespace {

// The statistics lines; when there are none yet, the history is written into the statistics file
// once (a line that cannot be appended still counts for this answer).
std::vector<kestavion_core::StatsEntry> stats_entries() {
  // One line in the statistics file is enough to end here, which keeps the history from being
  // copied twice. With no statistics and 3 history entries, the first call appends 3 lines, and
  // once they are written later calls read them back.
  auto entries = kestavion_core::read_stats();
  if (!entries.empty()) return entries;
  const auto history = kestavion_core::read_history_all();
  if (history.empty()) return entries;
  for (const auto& h : history) {
    const auto s = kestavion_core::stats_entry_from_history(h);
    if (auto appended = kestavion_core::append_stats(s); !appended) {
      klog::warn(kTarget, "stats migration append failed", {{"error", appended.error()}});
    }
    entries.push_back(s);
  }
  klog::info(kTarget, "migrated legacy history into stats.jsonl", {{"count", history.size()}});
  return entries;
}

}  // namespace

// The settings and the entries come from one config load, so the limit in the answer is the one
// used for reading. The path is null when no history path can be determined.
CommandResult list_history(const AppState&, const CommandArgs&) {
  const auto cfg = config::load_config();
  ordered_json entries = ordered_json::array();
  for (const auto& e : kestavion_core::read_history(cfg.history.max_entries)) entries.push_back(kestavion_core::to_json(e));
  const auto path = kestavion_core::history_path();
  ordered_json j = ordered_json::object();
  j["enabled"] = cfg.history.enabled;
  j["max_entries"] = cfg.history.max_entries;
  j["entries"] = std::move(entries);
  j["path"] = path ? ordered_json(path->string()) : ordered_json(nullptr);
  return j;
}

// Success is answered with JSON null; a failure passes on the error text of the file operation
// unchanged.
CommandResult clear_history(const AppState&, const CommandArgs&) {
  if (auto cleared = kestavion_core::clear_history_file(); !cleared) return std::unexpected(cleared.error());
  klog::info(kTarget, "history cleared via IPC");
  return nullptr;
}

// Opens the data folder, where the history lives (created when missing).
CommandResult open_history_folder(const AppState& state, const CommandArgs&) {
  const auto folder = kestavion_platform::data_dir();
  if (!folder) return std::unexpected(std::string("APPDATA ist nicht gesetzt"));
  std::error_code ec;
  // This form of status reports through ec instead of throwing. A failed query and a missing
  // folder both lead to the attempt to create it, and only a failure there ends the command.
  if (const auto st = std::filesystem::status(*folder, ec); ec || !std::filesystem::exists(st)) {
    if (const auto failed = kestavion_platform::atomic_file::create_private_dirs(*folder)) {
      return std::unexpected(fmt::format("Ordner anlegen: {}", failed.message()));
    }
  }
  // The opener is a service that may be unset; that case gets its own text, and the call below is
  // reached only with an opener present.
  if (!state.services.open_folder) {
    return std::unexpected(std::string("Explorer konnte nicht gestartet werden: kein Programm zum Öffnen verfügbar"));
  }
  if (auto opened = state.services.open_folder(*folder); !opened) {
    return std::unexpected(fmt::format("Explorer konnte nicht gestartet werden: {}", opened.error()));
  }
  klog::info(kTarget, "opened kestavion appdata folder", {{"path", folder->string()}});
  return nullptr;
}

// Reading the statistics can also write: stats_entries may first fill the statistics file from the
// history. Both cutoffs may be absent and are passed on that way. The typing speed comes from the
// stored settings and the current time from the services, so the calculation receives all its
// inputs from here.
CommandResult get_usage_stats(const AppState& state, const CommandArgs& args) {
  const auto today = args.opt<std::uint64_t>("todayCutoffMs");
  const auto week = args.opt<std::uint64_t>("weekCutoffMs");
  const auto wpm = config::load_config().stats.typing_wpm;
  const auto entries = stats_entries();
  return kestavion_core::compute_usage_stats(entries, wpm, state.services.now_ms(), today, week).to_json();
}

}  // namespace kestavion_app::commands
