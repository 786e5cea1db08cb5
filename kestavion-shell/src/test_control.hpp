#pragma once
// The test-control channel: a Unix socket (mode 0600) that exists only when the program is started
// with KESTAVION_TEST_CONTROL. One JSON object per line in, one per line out; every operation runs
// on the main loop. The operations are listed in PROTOCOL.md.
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kestavion_shell/invocation.hpp"

namespace kestavion_shell::detail {

class Core;

class TestControl {
 public:
  using Op = std::function<std::expected<Json, std::string>(Core&, const Json& args)>;

  TestControl(boost::asio::io_context& io, std::filesystem::path path);
  ~TestControl();

  std::expected<void, std::string> bind();
  void start(std::weak_ptr<Core> core);  // network thread
  void stop();

  // The answer to one request line (main loop).
  static Json handle(Core& core, std::string_view line);

 private:
  void accept();

  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
  bool bound_ = false;  // the socket file under path_ is ours to remove
  std::weak_ptr<Core> core_;
};

}  // namespace kestavion_shell::detail
