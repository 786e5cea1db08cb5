#pragma once
// The single-instance role, taken at the very start of a program, before it reads or writes
// anything else: one instance runs per data folder.
//
//   auto claim = kestavion_shell::claim_single_instance(args);
//   if (!claim) return claim.error().exit_code();   // HandedOver (0): a running instance took our
//                                                   // arguments; Failed (1): print "Error: ..."
//   ... the program's own start-up ...
//   config.instance = *claim;                       // the shell built with it takes the role over
//
// The first start holds a lock file and a listening socket in the runtime folder. A later start
// sends its arguments and working folder there; while the first is still starting, that
// hand-over waits in the socket's queue (at most 5 s) until the shell built with the claim runs.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestavion_shell/shell.hpp"

namespace kestavion_shell {

namespace detail {
class SingleInstance;
}

class InstanceClaim {
 public:
  InstanceClaim(std::filesystem::path runtime_dir, std::filesystem::path socket_path, int lock_fd, int listen_fd);
  // Lets the role go unless a shell took it over.
  ~InstanceClaim();
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;

  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }

 private:
  friend class detail::SingleInstance;
  std::filesystem::path runtime_dir_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  bool taken_ = false;
};

// For the data folder (default: the program's data folder, kestavion_platform::data_dir()).
std::expected<std::shared_ptr<InstanceClaim>, BuildError> claim_single_instance(const std::vector<std::string>& args);
std::expected<std::shared_ptr<InstanceClaim>, BuildError> claim_single_instance(
    const std::vector<std::string>& args, const std::optional<std::filesystem::path>& data_dir);

}  // namespace kestavion_shell
