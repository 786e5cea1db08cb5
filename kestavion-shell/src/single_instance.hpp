#pragma once
// One running instance per data folder. The first start holds a lock file and listens on a Unix
// socket in the runtime folder; a later start sends its arguments and working folder, joined by
// "|" (the arguments first, the folder last), waits for the first one's "ok" and exits with 0.
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestavion_shell/instance.hpp"

namespace kestavion_shell::detail {

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

std::string encode_hand_over(const std::vector<std::string>& args, const std::string& cwd);
HandOver decode_hand_over(std::string_view text);

class SingleInstance {
 public:
  enum class Role { First, HandedOver };

  // Takes the role without a network loop: the lock and the bound, listening socket. Nothing
  // (null) when the running instance took `args` and `cwd`.
  static std::expected<std::shared_ptr<InstanceClaim>, std::string> claim(const std::filesystem::path& runtime_dir,
                                                                          const std::vector<std::string>& args,
                                                                          const std::string& cwd);
  // First: the lock is ours and the socket is bound (not yet accepting). HandedOver: the running
  // instance took `args` and `cwd`.
  static std::expected<std::pair<Role, std::unique_ptr<SingleInstance>>, std::string> acquire(
      boost::asio::io_context& io, const std::filesystem::path& runtime_dir, const std::vector<std::string>& args,
      const std::string& cwd);
  // Takes over a claim's lock and socket; fails when another shell took it already.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> adopt(boost::asio::io_context& io,
                                                                           InstanceClaim& claim);
  ~SingleInstance();

  // Network thread: accepts hand-overs and passes each one on.
  void start(std::function<void(HandOver)> on_hand_over);
  void stop();

 private:
  SingleInstance(boost::asio::io_context& io, std::filesystem::path socket_path, int lock_fd);
  void accept();

  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  std::function<void(HandOver)> on_hand_over_;
};

}  // namespace kestavion_shell::detail
