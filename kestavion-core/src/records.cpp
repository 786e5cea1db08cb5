#include "kestavion_core/records.hpp"

#include "kestavion_base/json.hpp"
#include "kestavion_base/strict_json.hpp"
#include "kestavion_base/utf.hpp"
#include "kestavion_platform/atomic_file.hpp"
#include "kestavion_platform/data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <system_error>

namespace kestavion_core {
namespace {

namespace sj = kestavion_base::strict_json;
using ordered_json = kestavion_base::json::ordered_json;

constexpr std::string_view kNoDataFolder = "APPDATA nicht gesetzt";

// The texts of one file's append steps.
struct AppendTexts {
  std::string_view open;       // "... oeffnen: {}"
  std::string_view serialize;  // "...serialisieren: {}"
  std::string_view write;      // "... schreiben: {}"
};

constexpr AppendTexts kStatsTexts{"stats.jsonl oeffnen: ", "stats-Eintrag serialisieren: ", "stats schreiben: "};
constexpr AppendTexts kHistoryTexts{"Verlaufsdatei oeffnen: ", "Eintrag serialisieren: ", "Verlauf schreiben: "};
constexpr AppendTexts kDiagnosticsTexts{"diagnostics.jsonl oeffnen: ", "diagnostics-Eintrag serialisieren: ",
                                        "diagnostics schreiben: "};

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

ordered_json f64(double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); }

std::expected<std::string, std::string> dump_line(const ordered_json& j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> append_line(const std::optional<std::filesystem::path>& path,
                                              const std::expected<std::string, std::string>& line, const AppendTexts& texts) {
  if (!path) return std::unexpected(std::string(kNoDataFolder));
  if (path->has_parent_path()) {
    if (const auto ec = kestavion_platform::atomic_file::create_private_dirs(path->parent_path())) {
      return std::unexpected("Verzeichnis erstellen fehlgeschlagen: " + ec.message());
    }
  }
  // One append of this file at a time in the process, so that the size read below is where this
  // line starts.
  kestavion_platform::atomic_file::PathLock lock(*path);
  // The records hold what the user dictated: readable by the user alone.
  const int fd = ::open(path->c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(texts.open) + os_error(errno));
  if (!line) {
    ::close(fd);
    return std::unexpected(std::string(texts.serialize) + line.error());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(std::string(texts.write) + os_error(err));
  }
  const off_t size_before = st.st_size;
  // The line and its line feed in one write. A file that does not end with a line feed holds the
  // fragment of an append cut short elsewhere: the new record starts on a line of its own.
  std::string data;
  if (char last = '\n'; size_before > 0 && ::pread(fd, &last, 1, size_before - 1) == 1 && last != '\n') data = "\n";
  data += *line;
  data += '\n';
  size_t done = 0;
  while (done < data.size()) {
    const auto n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      // A line is whole or absent: what this append wrote is cut off again.
      (void)::ftruncate(fd, size_before);
      ::close(fd);
      return std::unexpected(std::string(texts.write) + os_error(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::string(texts.write) + os_error(errno));
  return {};
}

// Calls `line` for each line of the file (line feed removed, a carriage return before it too).
// Returns false when the file cannot be opened; only a regular file is opened (a FIFO under the
// name would block the reader for good).
bool for_each_line(const std::filesystem::path& path, const std::function<void(std::string_view)>& line) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    errno = ec ? ec.value() : EINVAL;
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string buf;
  while (std::getline(in, buf)) {
    std::string_view l(buf);
    if (l.ends_with('\r')) l.remove_suffix(1);
    line(l);
  }
  return true;
}

// Reads every record line; lines that are not text or not a record are skipped alike.
template <class T>
std::vector<T> read_records(const std::optional<std::filesystem::path>& path,
                            std::optional<T> (*parse)(std::string_view)) {
  std::vector<T> out;
  if (!path) return out;
  for_each_line(*path, [&](std::string_view l) {
    if (!kestavion_base::utf::is_valid_utf8(l) || kestavion_base::utf::is_blank(l)) return;
    if (auto r = parse(l)) out.push_back(std::move(*r));
  });
  return out;
}

struct Fields {
  sj::Value doc;
  std::map<std::string_view, const sj::Value*> by_key;

  // A record's key given twice makes the line unreadable; other keys are ignored, repeated or not.
  static std::optional<Fields> parse(std::string_view line, std::initializer_list<std::string_view> keys) {
    auto doc = sj::parse(line);
    if (!doc || !doc->is_object()) return std::nullopt;
    Fields f{std::move(*doc), {}};
    for (const auto& m : f.doc.members()) {
      if (std::find(keys.begin(), keys.end(), m.key) == keys.end()) continue;
      if (!f.by_key.emplace(m.key, &m.value).second) return std::nullopt;
    }
    return f;
  }

  const sj::Value* get(std::string_view key) const {
    auto it = by_key.find(key);
    return it == by_key.end() ? nullptr : it->second;
  }
  bool u64(std::string_view key, std::uint64_t& out) const {
    const auto* v = get(key);
    if (!v || v->kind() != sj::Kind::UInt) return false;
    out = v->as_uint();
    return true;
  }
  bool f64(std::string_view key, double& out) const {
    const auto* v = get(key);
    if (!v || !v->is_number()) return false;
    out = v->as_double();
    return true;
  }
  bool text(std::string_view key, std::string& out) const {
    const auto* v = get(key);
    if (!v || !v->is_string()) return false;
    out = v->as_string();
    return true;
  }
};

}  // namespace

std::expected<std::string, std::string> to_json_line(const StatsEntry& e) {
  ordered_json j = ordered_json::object();
  j["ts"] = e.ts;
  j["w"] = e.w;
  j["a"] = f64(e.a);
  return dump_line(j);
}

ordered_json to_json(const HistoryEntry& e) {
  ordered_json j = ordered_json::object();
  j["timestamp_ms"] = e.timestamp_ms;
  j["profile_id"] = e.profile_id;
  j["profile_name"] = e.profile_name;
  j["raw_text"] = e.raw_text;
  j["rewritten_text"] = e.rewritten_text;
  j["audio_duration_s"] = f64(e.audio_duration_s);
  return j;
}

std::expected<std::string, std::string> to_json_line(const HistoryEntry& e) { return dump_line(to_json(e)); }

std::expected<std::string, std::string> to_json_line(const DiagnosticsEntry& e) {
  ordered_json j = ordered_json::object();
  j["ts"] = e.ts;
  j["audio_ms_raw"] = e.audio_ms_raw;
  j["audio_ms_after_vad"] = e.audio_ms_after_vad;
  j["audio_ms_after_trim"] = e.audio_ms_after_trim;
  j["voxtral_ms"] = e.voxtral_ms;
  j["rewrite_ms"] = e.rewrite_ms;
  j["app_category"] = e.app_category;
  j["app_exe"] = e.app_exe;
  j["persona_id"] = e.persona_id;
  j["context_bias_count"] = e.context_bias_count;
  j["words_raw"] = e.words_raw;
  j["words_final"] = e.words_final;
  j["rewrite_active"] = e.rewrite_active;
  return dump_line(j);
}

std::optional<StatsEntry> stats_from_json_line(std::string_view line) {
  auto f = Fields::parse(line, {"ts", "w", "a"});
  if (!f) return std::nullopt;
  StatsEntry e;
  if (!f->u64("ts", e.ts) || !f->u64("w", e.w) || !f->f64("a", e.a)) return std::nullopt;
  return e;
}

std::optional<HistoryEntry> history_from_json_line(std::string_view line) {
  auto f = Fields::parse(line, {"timestamp_ms", "profile_id", "profile_name", "raw_text", "rewritten_text",
                                "audio_duration_s"});
  if (!f) return std::nullopt;
  HistoryEntry e;
  if (!f->u64("timestamp_ms", e.timestamp_ms) || !f->text("profile_id", e.profile_id) ||
      !f->text("profile_name", e.profile_name) || !f->text("raw_text", e.raw_text) ||
      !f->text("rewritten_text", e.rewritten_text) || !f->f64("audio_duration_s", e.audio_duration_s)) {
    return std::nullopt;
  }
  return e;
}

std::optional<std::filesystem::path> stats_path() { return kestavion_platform::data_file("stats.jsonl"); }
std::optional<std::filesystem::path> history_path() { return kestavion_platform::data_file("history.jsonl"); }
std::optional<std::filesystem::path> diagnostics_path() { return kestavion_platform::data_file("diagnostics.jsonl"); }

std::expected<void, std::string> append_stats(const StatsEntry& entry) {
  return append_line(stats_path(), to_json_line(entry), kStatsTexts);
}

std::expected<void, std::string> append_history(const HistoryEntry& entry) {
  return append_line(history_path(), to_json_line(entry), kHistoryTexts);
}

std::expected<void, std::string> append_diagnostics(const DiagnosticsEntry& entry) {
  return append_line(diagnostics_path(), to_json_line(entry), kDiagnosticsTexts);
}

std::vector<StatsEntry> read_stats() { return read_records<StatsEntry>(stats_path(), &stats_from_json_line); }

std::vector<HistoryEntry> read_history_all() {
  return read_records<HistoryEntry>(history_path(), &history_from_json_line);
}

std::vector<HistoryEntry> read_history(std::size_t n) {
  auto all = read_history_all();
  std::reverse(all.begin(), all.end());
  if (all.size() > n) all.resize(n);
  return all;
}

std::expected<void, std::string> trim_history(std::uint32_t max_entries) {
  const auto path = history_path();
  if (!path) return {};
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec) || ec) return {};

  // No append may land between the read below and the rename over the file.
  kestavion_platform::atomic_file::PathLock lock(*path);
  std::vector<std::string> kept;
  errno = 0;
  // A line that is not valid text is kept as it is, so nothing after it is lost.
  const bool opened = for_each_line(*path, [&](std::string_view l) {
    if (kestavion_base::utf::is_valid_utf8(l) && kestavion_base::utf::is_blank(l)) return;
    kept.emplace_back(l);
  });
  if (!opened) return std::unexpected("Verlauf lesen: " + os_error(errno ? errno : EIO));
  if (kept.size() <= max_entries) return {};

  // Written beside the file and renamed over it: the old file stays whole until the new one is.
  auto tmp = *path;
  tmp += ".tmp";
  const auto replacement = kestavion_platform::atomic_file::open_replacement(tmp, *path);
  if (!replacement) return std::unexpected("Verlauf neu schreiben: " + os_error(replacement.error().code));
  const int fd = *replacement;
  std::string data;
  for (size_t i = kept.size() - max_entries; i < kept.size(); ++i) {
    data += kept[i];
    data += '\n';
  }
  size_t done = 0;
  while (done < data.size()) {
    const auto n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected("Verlauf schreiben: " + os_error(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("Verlauf schreiben: " + os_error(err));
  }
  if (::rename(tmp.c_str(), path->c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("Verlauf schreiben: " + os_error(err));
  }
  return {};
}

std::expected<void, std::string> clear_history_file() {
  const auto path = history_path();
  if (!path) return {};
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(*path, ec)) || ec) return {};
  if (!std::filesystem::remove(*path, ec) && ec) return std::unexpected("Verlauf loeschen: " + ec.message());
  if (ec) return std::unexpected("Verlauf loeschen: " + ec.message());
  return {};
}

}  // namespace kestavion_core
