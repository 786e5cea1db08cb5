// Private update download folders and the removal of leftovers.
#include "update_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kestavion_base/log.hpp"

namespace kestavion_shell::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "kestavion_shell::updater";

int open_folder(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

std::chrono::system_clock::time_point modified(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Whether the entry is a leftover this process may remove: a real folder (no link) of ours, older
// than `older_than`. The lock is taken afterwards.
bool removable(const fs::path& path, std::chrono::system_clock::time_point older_than) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && modified(st) < older_than;
}

}  // namespace

std::expected<UpdateFolder, std::string> UpdateFolder::create(const fs::path& root) {
  std::string tmpl = (root / (std::string(kUpdateFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return std::unexpected(fmt::format("temporärer Ordner kann nicht angelegt werden: {}", std::strerror(errno)));
  }
  // Locked at once, so that another instance's clean-up leaves it alone while it is used.
  const int fd = open_folder(tmpl);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return std::unexpected(fmt::format("temporärer Ordner kann nicht gesperrt werden: {}", std::strerror(err)));
  }
  return UpdateFolder(tmpl, fd);
}

UpdateFolder::UpdateFolder(UpdateFolder&& o) noexcept : path_(std::move(o.path_)), lock_fd_(o.lock_fd_), keep_(o.keep_) {
  o.lock_fd_ = -1;
  o.keep_ = true;
}

UpdateFolder::~UpdateFolder() {
  if (keep_) return;  // a kept folder holds its lock until the process ends
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void UpdateFolder::keep() { keep_ = true; }

std::size_t remove_stale_update_folders(const fs::path& root, std::chrono::system_clock::time_point older_than) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!path.filename().string().starts_with(kUpdateFolderPrefix) || !removable(path, older_than)) continue;
    const int fd = open_folder(path);
    if (fd < 0) continue;
    // A folder some running instance holds stays; the lock is kept while the folder goes.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code rm;
      fs::remove_all(path, rm);
      if (!rm) ++removed;
    }
    ::close(fd);
  }
  if (removed > 0) {
    kestavion_base::log::info(kTarget, "left-over update downloads removed", {{"folders", removed}, {"in", root.string()}});
  }
  return removed;
}

fs::path default_temp_root() {
  std::error_code ec;
  auto root = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : root;
}

std::chrono::system_clock::time_point process_start_time() {
  // Field 22 of /proc/self/stat: the start in clock ticks after boot; "btime" of /proc/stat: the
  // boot in seconds since the epoch (rounded down).
  std::ifstream stat_file("/proc/self/stat");
  std::string stat_line;
  std::getline(stat_file, stat_line);
  const auto paren = stat_line.rfind(')');  // the command name may hold spaces
  std::istringstream fields(paren == std::string::npos ? std::string() : stat_line.substr(paren + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  bool found = false;
  for (int i = 3; fields >> field; ++i) {
    if (i == 22) {
      start_ticks = std::strtoull(field.c_str(), nullptr, 10);
      found = true;
      break;
    }
  }
  std::ifstream boot_file("/proc/stat");
  long long boot = -1;
  for (std::string line; std::getline(boot_file, line);) {
    if (line.starts_with("btime ")) boot = std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  // Unknown: no folder counts as older than the process.
  if (!found || boot < 0 || ticks_per_second <= 0) return std::chrono::system_clock::time_point::min();
  return std::chrono::system_clock::time_point(
      std::chrono::seconds(boot + static_cast<long long>(start_ticks / static_cast<unsigned long long>(ticks_per_second))));
}

}  // namespace kestavion_shell::detail
