#pragma once
// The merge of server records into a local list, shared by the dictionary and the snippets store.
//
// Personal local records are keyed by id (of duplicate ids the last one counts); a server record
// replaces the local one only when its updated_at is strictly greater, and is added when its id is
// new; non-personal local records stay unchanged. Server records are taken whole, unvalidated.
// Order of the result: the local list's order (each personal id at its first position), then the
// server-only records in server order.
#include <unordered_map>
#include <vector>

namespace kestavion_dictionary::merge {

template <class R>
std::vector<R> merge_records(const std::vector<R>& local, const std::vector<R>& remote) {
  std::vector<R> out;
  out.reserve(local.size() + remote.size());
  std::unordered_map<decltype(R{}.id), std::size_t> index;
  for (const auto& r : local) {
    if (!r.scope.is_personal()) {
      out.push_back(r);
      continue;
    }
    auto [it, inserted] = index.emplace(r.id, out.size());
    if (inserted) out.push_back(r);
    else out[it->second] = r;
  }
  for (const auto& r : remote) {
    auto it = index.find(r.id);
    if (it == index.end()) {
      index.emplace(r.id, out.size());
      out.push_back(r);
    } else if (r.updated_at > out[it->second].updated_at) {
      out[it->second] = r;
    }
  }
  return out;
}

}  // namespace kestavion_dictionary::merge
