#pragma once
// JSON helpers over nlohmann/json. Use `ordered_json` wherever key order is part of a format.
#include <nlohmann/json.hpp>

#include <string>

namespace kestavion_base::json {

using ordered_json = nlohmann::ordered_json;

// A 32-bit float as the double whose shortest decimal form equals the float's shortest form,
// so 0.3f is written "0.3" and not "0.30000001192092896".
double f32(float value);

// Compact (no spaces) or indented dump that never throws on invalid UTF-8 (replaced by U+FFFD).
std::string dump(const ordered_json& value, int indent = -1);

}  // namespace kestavion_base::json
