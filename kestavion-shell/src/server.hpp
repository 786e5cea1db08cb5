#pragma once
// The HTTP and WebSocket server on 127.0.0.1: checks Host on every request and Origin on every
// WebSocket handshake, serves the assets, hands the bridge path to the bridge, and bounds
// connections (see ConnectionSlots), header sizes and times. Runs on the network thread's io_context.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge.hpp"
#include "http.hpp"

namespace kestavion_shell::detail {

class Server {
 public:
  Server(boost::asio::io_context& io, const AppContext& context, const ShellLimits& limits, BridgeHost& host);
  ~Server();

  // Binds 127.0.0.1:port (0: any free port). "address already in use" and the like as text; a
  // port in use adds `in_use_hint` (the way to another port) in parentheses.
  std::expected<void, std::string> bind(std::uint16_t port, std::string_view in_use_hint = {});
  std::uint16_t port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:<port>"

  // Network thread only.
  void start();
  void stop();
  SessionHub& hub() { return hub_; }

 private:
  void accept(std::shared_ptr<const void> shared);

  boost::asio::io_context& io_;
  const AppContext& context_;
  const ShellLimits& limits_;
  BridgeHost& host_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::shared_ptr<ConnectionSlots> slots_;
  std::shared_ptr<NetGate> gate_;
  std::unique_ptr<AssetServer> assets_;
  SessionHub hub_;
  std::shared_ptr<bool> stopped_ = std::make_shared<bool>(false);
};

}  // namespace kestavion_shell::detail
