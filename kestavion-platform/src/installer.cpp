/*
 * Checks an installer path and records the start request with its arguments in a process-wide,
 * mutex-guarded list, which starts() returns as a copy.
 */
#include "kestavion_platform/installer.hpp"

#include <mutex>

namespace kestavion_platform::installer {
namespace {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

std::vector<Start>& recorded() {
  static std::vector<Start> r;
  return r;
}

}  // namespace

std::expected<void, std::string> start(const std::filesystem::path& path, const std::vector<std::string>& args) {
  if (!path.is_absolute()) return std::unexpected("installer path is not absolute: " + path.string());
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link is refused even when it points to a
  // regular file.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
    return std::unexpected("installer is not a regular file: " + path.string());
  }
  std::lock_guard lock(mutex());
  recorded().push_back(Start{path, args});
  return {};
}

std::vector<Start> starts() {
  std::lock_guard lock(mutex());
  return recorded();
}

}  // namespace kestavion_platform::installer
