#pragma once
// Small JSON helpers shared by the fake servers' routes.
#include "kestavion_testing/fake_api_server.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kestavion_testing::fake_json {

// {"error": why} with that status.
inline Reply error(int status, std::string_view why) { return Reply::json({{"error", why}}, status); }

inline bool is_text(const nlohmann::ordered_json& j, std::string_view key) {
  return j.is_object() && j.contains(key) && j.at(key).is_string();
}

// The body as a JSON object; nullopt for anything else.
inline std::optional<nlohmann::ordered_json> parse_object(const std::string& body) {
  auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace kestavion_testing::fake_json
