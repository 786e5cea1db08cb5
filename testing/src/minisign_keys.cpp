/*
 * Creates minisign key pairs and signatures for tests by running the minisign program. The
 * constructor writes a key pair into the given directory, and the signing methods use its secret
 * file and return the text of the signature file. Each step runs as a child process that must
 * succeed within a time limit, or an exception is thrown.
 */
#include "kestavion_testing/minisign_keys.hpp"

#include <fcntl.h>
#include <spawn.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "kestavion_base/base64.hpp"
#include "kestavion_testing/child_exit.hpp"
#include "kestavion_testing/temp_dir.hpp"

// POSIX leaves it to the program to declare this variable; it hands our environment to the child.
extern char** environ;

namespace kestavion_testing {
namespace {

// minisign with these arguments, its input and output on /dev/null (it must not wait for a password).
void run_minisign(std::vector<std::string> args) {
  args.insert(args.begin(), "minisign");
  std::vector<char*> argv;
  // These pointers refer into the strings of args, so args must not change until the child has
  // been started.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  // Searches PATH and returns an error number directly. A failure of minisign itself shows up only
  // in the exit code below.
  const int rc = posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start minisign (scripts/install-deps.sh installs it)");
  const auto code = wait_child_exit(pid, std::chrono::seconds(30));
  if (code != 0) throw std::runtime_error("minisign failed: " + args.at(1));
}

}  // namespace

MinisignKey::MinisignKey(const std::filesystem::path& dir, std::string_view name)
    : dir_(dir), pub_(dir / (std::string(name) + ".pub")), sec_(dir / (std::string(name) + ".sec")) {
  // -W creates the key without a password, which has to be so because nobody can type one on
  // /dev/null.
  run_minisign({"-G", "-W", "-p", pub_.string(), "-s", sec_.string()});
}

std::string MinisignKey::public_file() const { return read_file(pub_); }

std::string MinisignKey::setting() const {
  const auto text = public_file();
  // Encodes the complete text of the public key file, not just its key line.
  return kestavion_base::base64::encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string MinisignKey::sign(const std::filesystem::path& file, std::string_view trusted_comment, bool legacy) const {
  const auto sig = dir_ / (file.filename().string() + ".minisig");
  std::vector<std::string> args{"-S", "-s", sec_.string(), "-m", file.string(), "-x", sig.string(), "-t", std::string(trusted_comment)};
  // Inserted right after -S, ahead of the options that take values, so no option is separated from
  // its value.
  if (legacy) args.insert(args.begin() + 1, "-l");
  run_minisign(args);
  return read_file(sig);
}

std::string MinisignKey::sign_bytes(std::string_view data, std::string_view trusted_comment, bool legacy) const {
  const auto file = dir_ / "signed-data";
  // The temporary stream is closed at the end of this statement, so the data is on file before
  // minisign reads it. The name is fixed, so each call overwrites the data of the one before.
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
  return sign(file, trusted_comment, legacy);
}

}  // namespace kestavion_testing
