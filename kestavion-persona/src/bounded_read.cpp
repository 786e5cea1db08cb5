/*
 * Reads a file through POSIX calls into a string, resuming interrupted reads and stopping early
 * once the data outgrows the limit.
 */
#include "bounded_read.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kestavion_persona::detail {

std::expected<std::string, int> read_bounded(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because `close` may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Strictly greater, so a file of exactly `limit` bytes is still read to its end.
    if (data.size() > limit) break;
  }
  ::close(fd);
  return data;
}

}  // namespace kestavion_persona::detail
