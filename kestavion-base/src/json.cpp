/*
 * Widens floats so that they print short, and dumps JSON with ill-formed UTF-8 replaced instead of
 * throwing.
 */
#include "kestavion_base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kestavion_base::json {

double f32(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[64];
  // The shortest digits turn 0.1f into 0.1, not 0.10000000149011612.
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  *res.ptr = '\0';
  return std::strtod(buf, nullptr);
}

std::string dump(const ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kestavion_base::json
