/*
 * Replaces files so that a reader sees either the old content or the new, not a part.
 * write_file_atomic() fills a temporary file in the target's folder and renames it over the
 * target, so a failure before the rename leaves the target as it was. A table of mutexes, one for
 * each normalised path, keeps locking writers in this process from sharing that temporary file;
 * other processes are not held back. Reading a file and setting one aside take no lock themselves.
 */
#include "kestavion_platform/atomic_file.hpp"

#include "kestavion_base/utf.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace kestavion_platform::atomic_file {

namespace fs = std::filesystem;

IoError IoError::from_errno(int err) {
  return IoError{err, fmt::format("{} (os error {})", std::strerror(err), err)};
}

IoError IoError::other(std::string message) { return IoError{0, std::move(message)}; }

namespace {

// Different spellings of one path must give one key, or two writers would hold different mutexes.
// weakly_canonical() resolves links and also accepts a file that does not exist yet; on errors the
// key is normalised by text alone.
fs::path lock_key(const fs::path& target) {
  std::error_code ec;
  fs::path abs = fs::absolute(target, ec);
  if (ec) abs = target;
  fs::path canon = fs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  return canon.lexically_normal();
}

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

void sync_folder(const fs::path& folder) {
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // best effort: makes the rename itself durable
  ::close(fd);
}

}  // namespace

// Entries stay in the table for the life of the process. The mutex is not recursive: a thread
// holding a PathLock must call write_file_atomic() for that path with options.lock off, or it
// blocks on itself.
std::shared_ptr<std::mutex> path_lock(const fs::path& target) {
  static std::mutex registry_mutex;
  static std::map<fs::path, std::shared_ptr<std::mutex>> registry;
  const fs::path key = lock_key(target);
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

PathLock::PathLock(const fs::path& target) : mutex_(path_lock(target)), guard_(*mutex_) {}

std::error_code create_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return {};
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto failed = create_private_dirs(parent)) return failed;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Made meanwhile by someone else, or ending in "." or "..": fine when it is a folder now.
    if (fs::is_directory(dir, ec)) return {};
    return std::error_code(err, std::generic_category());
  }
  return {};
}

std::expected<int, IoError> open_replacement(const fs::path& tmp, const fs::path& target) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  // A leftover temporary file may have another mode: it is set either way.
  struct stat st {};
  // rename() puts this file in the target's place, so it takes the target's permissions: a 0644
  // target stays 0644, a new file gets 0600. fchmod() sets them regardless of the umask.
  const mode_t mode = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : 0600;
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  return fd;
}

// settings.json becomes settings.json.tmp in the same folder, which matters because rename()
// cannot cross file systems. The name is fixed, so unlocked writers of one target would share it.
fs::path tmp_path(const fs::path& target, std::string_view fallback_name) {
  if (!target.has_filename()) return target / fs::path(std::string(fallback_name));
  namespace utf = kestavion_base::utf;
  const std::string raw = target.filename().native();
  const std::string name = utf::is_valid_utf8(raw) ? raw : utf::utf16_to_utf8_lossy(utf::utf8_to_utf16_lossy(raw));
  return target.parent_path() / fs::path(name + ".tmp");
}

std::expected<void, IoError> write_file_atomic(const fs::path& target, std::string_view contents,
                                               const Options& options) {
  std::shared_ptr<std::mutex> mutex;
  std::unique_lock<std::mutex> guard;
  if (options.lock) {
    mutex = path_lock(target);
    guard = std::unique_lock(*mutex);
  }

  const fs::path parent = target.parent_path();
  if (options.create_parent && !parent.empty()) {
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) {
      if (const auto ec = create_private_dirs(parent)) return std::unexpected(IoError::from_errno(ec.value()));
    }
  }

  const fs::path tmp = tmp_path(target, options.fallback_tmp_name);
  auto opened = open_replacement(tmp, target);
  if (!opened) return std::unexpected(opened.error());
  FdGuard fd(*opened);

  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }

  // The data must reach the disk before the rename does, or a crash could leave the new name on an
  // empty file.
  if (options.sync) {
    int rc;
    do {
      rc = ::fsync(fd.get());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(IoError::from_errno(errno));
  }

  // release() comes first so that the guard does not close the same number again, when another
  // thread may already have it.
  if (::close(fd.release()) != 0 && errno != EINTR) {
    return std::unexpected(IoError::from_errno(errno));
  }

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (options.remove_tmp_on_rename_failure) ::unlink(tmp.c_str());
    return std::unexpected(IoError::from_errno(err));
  }
  if (options.sync) sync_folder(parent);
  return {};
}

std::expected<fs::path, IoError> set_aside(const fs::path& target) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = target.filename().native() + ".broken-" + stamp;
  // Tries the plain name, then -2 up to -999. lstat() also sees a dangling link as taken, which
  // rename() would replace.
  for (int n = 1; n < 1000; ++n) {
    const std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
    const fs::path aside = target.parent_path() / name;
    struct stat st {};
    if (::lstat(aside.c_str(), &st) == 0) continue;
    if (::rename(target.c_str(), aside.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    return aside;
  }
  return std::unexpected(IoError::other("no free name to set the file aside"));
}

// limit neither cuts nor fails: reading stops once the data is longer than limit, by up to one
// buffer, so the caller must compare the size. With limit 100 a 200-byte file comes back whole.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path, std::size_t limit) {
  // Non-blocking, so that a FIFO under the name cannot hold the open; checked before any read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  // The open file is checked, not the path, which could name another file by now. Opening a folder
  // for reading succeeds, so it has to be turned away here.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    return std::unexpected(IoError{EINVAL, "not a regular file"});
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > limit) break;
  }
  ::close(fd);
  return data;
}

}  // namespace kestavion_platform::atomic_file
