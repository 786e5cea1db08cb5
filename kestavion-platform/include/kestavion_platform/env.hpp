#pragma once
// The process environment, injectable for tests.
//
//   kestavion_platform::env::get("KESTAVION_DATA_DIR")        // raw value, when set
//   kestavion_platform::env::override_value("KESTAVION_API_URL") // set, valid UTF-8, not blank
//
// Tests replace variables for their own scope without touching the real environment:
//   kestavion_platform::env::ScopedEnv env({{"KESTAVION_DATA_DIR", dir}, {"APPDATA", std::nullopt}});
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestavion_platform::env {

// The variable's value exactly as set (any bytes), or nullopt when unset.
std::optional<std::string> get(std::string_view name);

// The value when the variable is set, valid UTF-8 and not blank after trimming; it is returned
// untrimmed. This is the rule for environment overrides of settings.
std::optional<std::string> override_value(std::string_view name);

// While alive, the listed variables read as given (nullopt: unset). Nested scopes stack; the
// innermost wins. Process-wide, so tests that use it run one at a time (as GoogleTest does).
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  size_t depth_;
};

}  // namespace kestavion_platform::env
