/*
 * Finds the per-user data folder from environment variables, with the application's own variable
 * ahead of the general ones, and yields nothing when none is set.
 */
#include "kestavion_platform/data_dir.hpp"

#include "kestavion_platform/env.hpp"

namespace kestavion_platform {

std::optional<std::filesystem::path> app_data_dir() {
  if (auto v = env::get("APPDATA")) return std::filesystem::path(*v);
  if (auto v = env::get("XDG_DATA_HOME"); v && !v->empty()) return std::filesystem::path(*v);
  // With HOME=/home/u and neither earlier variable usable, data_dir() gives
  // /home/u/.local/share/Kestavion.
  if (auto v = env::get("HOME"); v && !v->empty()) return std::filesystem::path(*v) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> data_dir() {
  if (auto v = env::get("KESTAVION_DATA_DIR")) return std::filesystem::path(*v);
  if (auto base = app_data_dir()) return *base / "Kestavion";
  return std::nullopt;
}

std::optional<std::filesystem::path> data_file(const char* name) {
  if (auto dir = data_dir()) return *dir / name;
  return std::nullopt;
}

}  // namespace kestavion_platform
