/*
 * Reads environment variables through a stack of scoped overrides, leaving the real environment
 * untouched. A lookup walks the layers from newest to oldest and falls back to getenv when none
 * names the variable. One mutex guards the stack.
 */
#include "kestavion_platform/env.hpp"

#include "kestavion_base/utf.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace kestavion_platform::env {
namespace {

using Layer = std::map<std::string, std::optional<std::string>, std::less<>>;

std::mutex& overrides_mutex() {
  static std::mutex m;
  return m;
}

std::vector<Layer>& overrides() {
  static std::vector<Layer> layers;
  return layers;
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  {
    std::lock_guard lock(overrides_mutex());
    const auto& layers = overrides();
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
      // An entry without a value ends the search too, so an override can make a set variable look
      // unset.
      if (auto found = it->find(name); found != it->end()) return found->second;
    }
  }
  const std::string key(name);
  if (const char* v = std::getenv(key.c_str())) return std::string(v);
  return std::nullopt;
}

std::optional<std::string> override_value(std::string_view name) {
  auto v = get(name);
  if (!v || !kestavion_base::utf::is_valid_utf8(*v) || kestavion_base::utf::is_blank(*v)) return std::nullopt;
  return v;
}

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
  std::lock_guard lock(overrides_mutex());
  overrides().emplace_back(vars.begin(), vars.end());
  depth_ = overrides().size();
}

ScopedEnv::~ScopedEnv() {
  std::lock_guard lock(overrides_mutex());
  // The third layer has depth_ 3 and cuts the stack back to 2, so scopes must end in reverse order
  // of creation.
  overrides().resize(depth_ - 1);
}

}  // namespace kestavion_platform::env
