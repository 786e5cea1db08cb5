/*
 * Picks and prepares a folder that belongs to the current user alone, and writes files into such
 * places. The folder's path is derived from the data folder, so each start with the same data
 * folder arrives at the same place. Whichever place is chosen, it passes through one check of
 * type, owner and mode before its path is handed out. Files are written beside their target and
 * renamed over it, so a reader finds the old contents or the new, not a part. Failures come back
 * as text; nothing here keeps state between calls.
 */
#include "runtime_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "http.hpp"
#include "kestavion_base/crypto.hpp"
#include "kestavion_platform/atomic_file.hpp"
#include "kestavion_platform/env.hpp"

namespace kestavion_shell::detail {

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  // An existing folder is no error here; whether it is acceptable is decided below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
  }
  // The checks and the mode change go through this descriptor, so they all concern the same folder
  // even if the path is renamed or replaced meanwhile. O_NOFOLLOW makes a symbolic link at the
  // last part of the path fail.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(fmt::format("{} is not a usable folder: {}", dir.string(), std::strerror(errno)));
  }
  struct stat st {};
  // Collected rather than returned at once, so that every outcome passes the one close below.
  std::string error;
  if (::fstat(fd, &st) != 0) {
    error = fmt::format("cannot read {}: {}", dir.string(), std::strerror(errno));
  } else if (st.st_uid != ::geteuid()) {
    // 077 covers all group and other bits: 0755 is cut to 0700, while 0700 is left alone.
    error = fmt::format("{} belongs to another user", dir.string());
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    error = fmt::format("cannot restrict {}: {}", dir.string(), std::strerror(errno));
  }
  ::close(fd);
  if (!error.empty()) return std::unexpected(error);
  return {};
}

namespace {

// The user's own runtime folder, when XDG_RUNTIME_DIR names one.
std::optional<std::filesystem::path> user_runtime_base() {
  auto xdg = kestavion_platform::env::get("XDG_RUNTIME_DIR");
  // A relative path would depend on the current directory, so it counts as unset.
  if (!xdg || xdg->empty() || xdg->front() != '/') return std::nullopt;
  struct stat st {};
  // lstat does not follow a link, so a link to a folder is turned down as well. The caller then
  // falls back to another place instead of failing.
  if (::lstat(xdg->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  return std::filesystem::path(*xdg);
}

}  // namespace

std::expected<std::filesystem::path, std::string> ensure_runtime_dir(const std::optional<std::filesystem::path>& data_dir) {
  std::optional<std::filesystem::path> folder;
  if (data_dir) {
    std::error_code ec;
    // Resolves links and ".." in the part that exists, so different spellings of one data folder
    // give the same digest and so the same runtime folder.
    auto abs = std::filesystem::weakly_canonical(std::filesystem::absolute(*data_dir, ec), ec);
    if (ec) abs = data_dir->lexically_normal();
    // "/data/a/" and "/data/a" are one folder.
    if (!abs.has_filename() && abs != abs.root_path()) abs = abs.parent_path();
    folder = abs;
  }
  const auto digest = kestavion_base::crypto::sha256(kestavion_base::crypto::as_bytes(folder ? folder->string() : ""));
  // Eight bytes give 16 hex digits, so the name's length does not grow with the data folder's
  // path. User 1000 gets "kestavion-1000-" and those digits.
  const auto name = fmt::format("kestavion-{}-{}", ::geteuid(), hex(std::span(digest).first(8)));
  std::filesystem::path dir;
  if (auto base = user_runtime_base()) {
    dir = *base / name;
  } else if (folder) {
    // Without a runtime folder of the user's own, a fixed name in a shared folder such as /tmp could
    // be taken by another local user first: the data folder is the user's, so the place is too.
    if (const auto ec = kestavion_platform::atomic_file::create_private_dirs(*folder)) {
      return std::unexpected(fmt::format("runtime folder: cannot create {}: {}", folder->string(), ec.message()));
    }
    // Lying inside the data folder, it needs no digest to tell it from others.
    dir = *folder / ".runtime";
  } else {
    dir = std::filesystem::path("/tmp") / name;  // no data folder: the program ends at its first use
  }
  if (auto r = ensure_private_dir(dir); !r) return std::unexpected("runtime folder: " + r.error());
  return dir;
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view contents) {
  // In the target's own folder, because rename cannot cross file systems. A leftover of this name
  // is removed first, or O_EXCL would refuse to create the file.
  const auto tmp = path.string() + ".tmp";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
  std::size_t done = 0;
  // write may take only part of the data, so the loop goes on from done. Empty contents skip it
  // and leave an empty file.
  while (done < contents.size()) {
    const auto n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, as close and unlink may change errno.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(fmt::format("cannot write {}: {}", path.string(), std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), std::strerror(err)));
  }
  return {};
}

}  // namespace kestavion_shell::detail
