#pragma once
// Hit counting shared by the dictionary and the snippets store: one hit per id, in order, for the
// first record with that id, staying at the largest count instead of wrapping; unknown ids change
// nothing.
#include "kestavion_dictionary/uuid.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace kestavion_dictionary {

// True when at least one record was counted (the list then needs saving).
template <class R>
bool count_hits(std::vector<R>& records, std::span<const Uuid> ids) {
  bool counted = false;
  for (const auto& id : ids) {
    auto it = std::find_if(records.begin(), records.end(), [&](const R& r) { return r.id == id; });
    if (it == records.end()) continue;
    if (it->hit_count < std::numeric_limits<std::uint64_t>::max()) ++it->hit_count;
    counted = true;
  }
  return counted;
}

}  // namespace kestavion_dictionary
