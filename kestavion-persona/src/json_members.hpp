#pragma once
// Reading the members of a JSON object that has a fixed set of required keys.
#include "kestavion_base/strict_json.hpp"

#include <array>
#include <expected>
#include <string_view>

namespace kestavion_persona::detail {

// The values of the named members of `object`, in the order of `names`. Every name is required,
// a name given twice fails, other keys are ignored. A value that is no object is refused with
// "invalid type: ..., expected <what>".
template <std::size_t N>
std::expected<std::array<const kestavion_base::strict_json::Value*, N>, kestavion_base::strict_json::Error> members_of(
    const kestavion_base::strict_json::Value& object, std::string_view what, const std::array<std::string_view, N>& names) {
  namespace sj = kestavion_base::strict_json;
  if (!object.is_object()) return std::unexpected(sj::invalid_type(object, what));
  std::array<const sj::Value*, N> found{};
  for (const auto& m : object.members()) {
    for (std::size_t k = 0; k < N; ++k) {
      if (m.key != names[k]) continue;
      if (found[k]) return std::unexpected(sj::duplicate_field(names[k], m.key_end));
      found[k] = &m.value;
    }
  }
  for (std::size_t k = 0; k < N; ++k)
    if (!found[k]) return std::unexpected(sj::missing_field(names[k], object.end()));
  return found;
}

}  // namespace kestavion_persona::detail
