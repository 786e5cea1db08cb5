/*
 * Builds a CA bundle out of the system's certificates and a test one, then mounts it over the
 * system path for this process alone. The file helpers write the combined copy first; only then
 * does the process leave the shared mount namespace, directly or through a user namespace. The
 * copied mounts are then made private before the bundle goes on top. A failed unshare or mount
 * ends the sequence with an error text that includes errno's message.
 */
#include "test_trust.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bench_tls {

namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Tested after close, because buffered text may reach the disk only then and a full disk would
  // show up no earlier.
  if (!out) return std::unexpected(fmt::format("cannot write {}", path.string()));
  return {};
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::expected<void, std::string> trust_in_this_process(const fs::path& ca_cert, const fs::path& scratch_dir) {
  const fs::path bundle = scratch_dir / "ca-bundle.pem";
  // The newline keeps the two PEM texts apart if the system bundle does not end with one.
  if (auto r = write_text(bundle, read_text(kSystemBundle) + "\n" + read_text(ca_cert)); !r) return r;
  if (::unshare(CLONE_NEWNS) != 0) {
    // Without the right to do that: a user namespace in which this user is root gives it.
    const uid_t uid = ::getuid();
    // Both ids are read before the unshare: inside a new user namespace without a map they would
    // read as the overflow id.
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::unexpected(fmt::format("no mount namespace of our own: {}", std::strerror(errno)));
    }
    (void)write_text("/proc/self/setgroups", "deny");
    (void)write_text("/proc/self/uid_map", fmt::format("0 {} 1", uid));
    (void)write_text("/proc/self/gid_map", fmt::format("0 {} 1", gid));
  }
  // Must precede the bind mount: on a shared mount that one would propagate back to the namespace
  // this process came from.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::unexpected(fmt::format("cannot make the mounts private: {}", std::strerror(errno)));
  }
  if (::mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) {
    return std::unexpected(fmt::format("cannot put the bundle in place: {}", std::strerror(errno)));
  }
  return {};
}

}  // namespace bench_tls
