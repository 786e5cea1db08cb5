/*
 * Filters and formats log records, writes them to standard output and copies them to in-process
 * captures. One process-wide state behind a shared mutex holds the filter, the colour switch, the
 * logger and the registered captures. A record goes to the captures first, whatever the filter
 * says; the filter then decides about the output, and the line is built and written after the lock
 * is released. The logger is made by configure or by the first record that passes, so logging
 * works before init, with the default filter and no colour.
 */
#include "kestavion_base/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <shared_mutex>
#include <unistd.h>

namespace kestavion_base::log {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes from 0x80 up would be as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Ignores case and surrounding blanks, so " WARN " is Warn. An unknown word gives nullopt, which
// lets Filter::parse try it as a target.
std::optional<Level> parse_level(std::string_view text) {
  const std::string l = lower(trim(text));
  if (l == "trace") return Level::Trace;
  if (l == "debug") return Level::Debug;
  if (l == "info") return Level::Info;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "error" || l == "err") return Level::Error;
  if (l == "off") return Level::Off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  // all_of is true for an empty range, and an empty prefix would match every target.
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

struct State {
  // Guards all the fields below: shared for reading, unique for changing them.
  std::shared_mutex mutex;
  Filter filter = Filter::default_filter();
  bool colour = false;
  std::shared_ptr<spdlog::logger> logger;
  // Not owned: each capture registers itself on construction and removes itself on destruction.
  std::vector<ScopedCapture*> captures;
};

State& state() {
  // Built on first use, so code that logs during static initialisation finds it ready.
  static State s;
  return s;
}

std::shared_ptr<spdlog::logger> make_logger() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("kestavion", sink);
  // The text alone, since format_line already writes time, level and target.
  logger->set_pattern("%v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  // Flushes after every record, so a crash loses no line already logged.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

std::string time_stamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto secs = time_point_cast<seconds>(now);
  // What remains after the whole seconds: 12.345678 s gives 12 and 345678, printed with six
  // digits.
  const auto micros = duration_cast<microseconds>(now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  // gmtime_r fills the caller's buffer; gmtime shares a static one between threads that log at
  // once.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: break;
  }
  return "";
}

// Texts from outside (error bodies, window titles, file names) end up in messages and field
// values: control characters are written escaped, so that no value can start a forged log line
// or send escape sequences to the terminal. Tab stays; C1 controls (U+0080 to U+009F) count too.
std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Zero at the last byte, so that a lone 0xc2 there is copied and nothing is read past the end.
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {  // UTF-8 of U+0080 to U+009F
      out += fmt::format("\\u{{{:x}}}", next);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A field's value as written; an empty one as "" so that `key=""` does not read as a cut-off line.
std::string field_value(const std::string& value) { return value.empty() ? std::string("\"\"") : escaped(value); }

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "";
}

// Reads comma-separated parts: a level alone sets the default (the last one counts),
// "target=level" adds a directive. In "kestavion=info,warn" the directive is kestavion at Info and
// the default is Warn. One bad part refuses the whole text.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t comma = text.find(',', pos);
    const std::string_view part = trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // Without a further comma, pos goes past size() and ends the loop; with one, pos is at most
    // size() and substr stays valid.
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried first, so a bare "debug" is the default level, never a target.
      if (auto level = parse_level(part)) {
        f.default_level_ = *level;
      } else if (valid_target(part)) {
        // A bare target enables everything below it.
        f.directives_.emplace_back(std::string(part), Level::Trace);
      } else {
        return std::nullopt;
      }
    } else {
      const std::string_view target = trim(part.substr(0, eq));
      const auto level = parse_level(part.substr(eq + 1));
      if (!level || !valid_target(target)) return std::nullopt;
      f.directives_.emplace_back(std::string(target), *level);
    }
    any = true;
  }
  // Empty text or nothing but commas and blanks counts as no filter.
  if (!any) return std::nullopt;
  // Longest prefix first, so the most specific directive decides.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

// The dereference relies on this literal being valid for parse; keep it so when changing it.
Filter Filter::default_filter() { return *parse("kestavion=info,warn"); }

// A variable that is unset or does not parse gives the default filter.
Filter Filter::from_env() {
  if (const char* v = std::getenv("SPDLOG_LEVEL")) {
    if (auto f = parse(v)) return *f;
  }
  return default_filter();
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  for (const auto& [prefix, min] : directives_) {
    // The first match decides, even when it refuses. Given "kestavion=warn,kestavion::http=debug",
    // the target kestavion::http passes at Debug because the longer prefix is sorted first. The
    // match is on plain text, so "kestavion" covers "kestavion_base" too. The comparison needs the
    // levels declared in rising severity.
    if (target.starts_with(prefix)) return level >= min;
  }
  return level >= default_level_;
}

void init() {
  // Colour escapes only for a person at a terminal: a file or a pipe gets plain lines.
  const char* nc = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  const bool colour = ::isatty(STDOUT_FILENO) == 1 && !(nc != nullptr && nc[0] != '\0');
  configure(Filter::from_env(), colour);
}

void configure(Filter filter, bool colour) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.filter = std::move(filter);
  s.colour = colour;
  // A later call changes filter and colour but keeps the logger.
  if (!s.logger) s.logger = make_logger();
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  // With a capture registered every record counts as enabled; a caller that asks first would
  // otherwise skip those the capture should see.
  return !s.captures.empty() || s.filter.enabled(level, target);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, bool colour) {
  std::string line;
  line.reserve(64 + message.size());
  const std::string ts = time_stamp();
  const std::string_view name = level_name(level);
  // Padded before the colour codes are added, so their bytes do not count towards the width.
  const std::string padded = fmt::format("{:>5}", name);
  if (colour) {
    // The codes stay outside escaped(), which would turn them into visible text.
    fmt::format_to(std::back_inserter(line), "{}{}{} {}{}{} {}{}:{} {}", kDim, ts, kReset, level_colour(level), padded,
                   kReset, kDim, escaped(target), kReset, escaped(message));
    for (const auto& f : fields) {
      fmt::format_to(std::back_inserter(line), " {}{}{}={}", kItalic, escaped(f.name), kReset, field_value(f.value));
    }
  } else {
    fmt::format_to(std::back_inserter(line), "{} {} {}: {}", ts, padded, escaped(target), escaped(message));
    for (const auto& f : fields) fmt::format_to(std::back_inserter(line), " {}={}", escaped(f.name), field_value(f.value));
  }
  return line;
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(level, target, message, std::vector<Field>(fields));
}

void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  auto& s = state();
  std::shared_ptr<spdlog::logger> logger;
  bool colour = false;
  bool pass = false;
  {
    std::shared_lock lock(s.mutex);
    // Captures get the raw, unescaped texts. add takes the capture's own mutex while this lock is
    // held, so code holding a capture's mutex must not log.
    for (ScopedCapture* c : s.captures) c->add(Record{level, std::string(target), std::string(message), fields});
    pass = s.filter.enabled(level, target);
    logger = s.logger;
    colour = s.colour;
  }
  if (!pass) return;
  if (!logger) {
    std::unique_lock lock(s.mutex);
    // Checked again, as another thread may have made the logger between the two locks.
    if (!s.logger) s.logger = make_logger();
    logger = s.logger;
  }
  // The filter has already decided, so spdlog's level is fixed at info. The line goes in as the
  // only argument, so braces in it are not read as a format.
  logger->info(format_line(level, target, message, fields, colour));
}

std::optional<std::string> Record::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

ScopedCapture::ScopedCapture() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.captures.push_back(this);
}

ScopedCapture::~ScopedCapture() {
  auto& s = state();
  // Waits for every emit that holds the shared lock, so none still uses this pointer afterwards.
  std::unique_lock lock(s.mutex);
  std::erase(s.captures, this);
}

void ScopedCapture::add(Record r) {
  // emit holds the state's lock only shared, so several threads can add at the same time.
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(r));
}

std::vector<Record> ScopedCapture::records() const {
  std::lock_guard lock(mutex_);
  // A copy, so the caller can walk it while other threads go on logging.
  return records_;
}

bool ScopedCapture::contains(Level level, std::string_view message, std::string_view target) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const Record& r) {
    // An empty target matches records of any target.
    return r.level == level && r.message == message && (target.empty() || r.target == target);
  });
}

void ScopedCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace kestavion_base::log
