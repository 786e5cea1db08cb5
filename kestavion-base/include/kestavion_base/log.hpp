#pragma once
// Structured logging: a message with named fields and the module path as target, one line per event
// on standard output in the layout "<time stamp> <LEVEL> <target>: <message> name=value ..." (an
// empty value written as "").
//
//   namespace klog = kestavion_base::log;
//   klog::warn("kestavion_core::pipeline", "rewrite failed", {{"error", err.display()}, {"ms", 12}});
//
// The filter comes from SPDLOG_LEVEL ("target-prefix=level" directives and a bare default level,
// comma separated); unset or unparsable gives "kestavion=info,warn". Colour only when standard
// output is a terminal and NO_COLOR is not set to a non-empty value.
#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestavion_base::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

struct Field {
  std::string name;
  std::string value;

  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
};

// The level filter: the longest directive whose target is a prefix of the event's target decides;
// otherwise the bare default level (OFF when none is given).
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  static Filter default_filter();  // "kestavion=info,warn"
  static Filter from_env();        // SPDLOG_LEVEL when set and parsable, else the default

  bool enabled(Level level, std::string_view target) const;

 private:
  std::vector<std::pair<std::string, Level>> directives_;
  Level default_level_ = Level::Off;
};

// Installs the process-wide sink on standard output with the filter and colour rule of the
// environment. Idempotent; events logged before init use the default filter without colour.
void init();
// Sets the filter and colour explicitly (tests).
void configure(Filter filter, bool colour);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
// The same with fields made at run time.
void emit(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields);

// Formats one line (without the newline) the way the sink writes it.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, bool colour);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Error, t, m, f); }

// One event as seen by a capture.
struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of a named field, if the event has it.
  std::optional<std::string> field(std::string_view name) const;
};

// Test helper: while alive, every event (whatever the filter says) is also recorded here.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<Record> records() const;
  // True when an event with this level and message was recorded (and with this target, if given).
  bool contains(Level level, std::string_view message, std::string_view target = {}) const;
  void clear();

 private:
  friend void emit(Level, std::string_view, std::string_view, const std::vector<Field>&);
  void add(Record r);
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace kestavion_base::log
