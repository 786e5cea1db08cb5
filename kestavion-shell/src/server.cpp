// The loopback server: request checks, assets, and the hand-over to the bridge.
#include "server.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include "kestavion_base/log.hpp"

namespace kestavion_shell::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kTarget = "kestavion_shell::server";
constexpr std::size_t kHeaderLimit = 8 * 1024;

// What the HTTP sessions share, built once by Server::start(). The references are not owned: their
// targets must outlive every session that holds this.
struct Shared {
  const ShellLimits& limits;
  BridgeHost& host;
  SessionHub& hub;
  const AssetServer& assets;
  std::string host_header;  // "127.0.0.1:<port>"
  std::string origin;       // "http://127.0.0.1:<port>"
  std::shared_ptr<NetGate> gate;
};

// One connection, handling one request after another: read, handle, answer, and back to read while
// it is kept alive. No one else owns it; the handler of the pending operation holds it, so it ends
// when no operation is started any more.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::unique_ptr<ConnectionSlot> slot, std::shared_ptr<const Shared> shared)
      : stream_(std::move(socket)), slot_(std::move(slot)), shared_(std::move(shared)) {}

  void run() {
    // Weak, because the session owns the slot: a strong pointer in the slot's callback would keep
    // both alive for good. It also needs the session to be in a shared_ptr already, so this cannot
    // move to the constructor.
    slot_->on_evict([weak = weak_from_this()] {
      if (auto s = weak.lock()) s->shut();
    });
    read();
  }

 private:
  void read() {
    // A parser serves one message only, so each request gets a fresh one. buffer_ stays, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // No request here may carry a body; one that does ends as a read error and the connection is
    // closed without an answer.
    parser_->body_limit(0);
    // A request (or a kept-alive connection's next one) has a short time for its headers, so
    // idle or half-sent requests do not sit on a connection slot.
    stream_.expires_after(shared_->limits.request_header_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // Only oversized headers get an answer. Other errors, the timeout and a closed peer among
      // them, just end the connection.
      if (ec == http::error::header_limit) return self->answer(refusal(431, "Request Header Fields Too Large"), false, false);
      if (ec) return self->shut();
      self->handle(self->parser_->release());
    });
  }

  void handle(http::request<http::empty_body> req) {
    // Exact Host on every request: a page of another site that resolves its own name to
    // 127.0.0.1 (DNS rebinding) sends its own name here.
    const auto host = req.find(http::field::host);
    // The port is part of the comparison, and a missing Host is refused too. "localhost:<port>"
    // gets 421 even though it reaches this server.
    if (host == req.end() || host->value() != shared_->host_header) {
      return answer(refusal(421, "Misdirected Request"), false, false);
    }
    auto target = std::string_view(req.target().data(), req.target().size());
    // Without a '?' find gives npos and substr keeps the whole target; "/a?x=1" becomes "/a". The
    // view points into req, so it must not be used after req is moved.
    const auto path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(req)) {
      if (path != kBridgePath) return answer(refusal(404, "Not Found"), false, false);
      const auto origin = req.find(http::field::origin);
      // Browsers let any page open a WebSocket to any host but send the page's origin along, so
      // this check keeps other sites off the bridge. A handshake without an Origin is refused as
      // well.
      if (origin == req.end() || origin->value() != shared_->origin) {
        kestavion_base::log::warn(kTarget, "bridge handshake with a foreign origin refused");
        return answer(refusal(403, "Forbidden"), false, false);
      }
      // The socket and the slot go over to the bridge session, so slot_ is null from here on.
      // Returning without a new read or answer lets this HttpSession end.
      auto session = std::make_shared<BridgeSession>(std::move(stream_), std::move(slot_), shared_->host, shared_->hub,
                                                     shared_->limits, shared_->gate);
      session->accept(std::move(req));
      return;
    }
    const bool head = req.method() == http::verb::head;
    if (req.method() != http::verb::get && !head) {
      auto a = refusal(405, "Method Not Allowed");
      a.headers.emplace_back("Allow", "GET, HEAD");
      return answer(std::move(a), false, false);
    }
    if (path == kBridgePath) {
      auto a = refusal(426, "Upgrade Required");
      a.headers.emplace_back("Upgrade", "websocket");
      return answer(std::move(a), false, false);
    }
    auto a = shared_->assets.get(path);
    // Only a found asset keeps the connection; every other answer closes it.
    const bool keep = a.status == 200 && req.keep_alive();
    answer(std::move(a), keep, head);
  }

  void answer(HttpAnswer a, bool keep_alive, bool head) {
    // Held by a shared_ptr that the write handler captures, since the message must live until the
    // asynchronous write is done. 11 means HTTP/1.1.
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(a.status), 11);
    res->set(http::field::content_type, a.content_type);
    for (const auto& [name, value] : security_headers()) {
      res->set(beast::string_view(name.data(), name.size()), std::string(value));
    }
    // Set after the security headers, so an answer's own header replaces one of the same name.
    for (auto& [name, value] : a.headers) res->set(name, value);
    res->keep_alive(keep_alive);
    if (head) {
      // HEAD states the length that GET would have, but sends no body.
      res->content_length(a.body.size());
    } else {
      res->body() = std::move(a.body);
      res->prepare_payload();
    }
    stream_.expires_after(shared_->limits.http_idle_timeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res, keep_alive](beast::error_code ec, std::size_t) {
      if (ec || !keep_alive) return self->shut();
      // Reached only after a complete answer on a connection that is kept, so a refused request
      // does not get here.
      self->slot_->prove();
      self->read();
    });
  }

  void shut() {
    beast::error_code ignored;
    // Ends the sending side first, after what was already written. Errors are ignored because the
    // peer may be gone. Closing ends a pending read or write with an error, whose handler calls
    // shut() again; that second call has no further effect.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::unique_ptr<ConnectionSlot> slot_;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace

Server::Server(net::io_context& io, const AppContext& context, const ShellLimits& limits, BridgeHost& host)
    : io_(io),
      context_(context),
      limits_(limits),
      host_(host),
      acceptor_(io),
      slots_(std::make_shared<ConnectionSlots>(limits.max_connections)),
      gate_(std::make_shared<NetGate>(io)) {}

// The io_context outlives the server; replies still held elsewhere post nothing from here on.
Server::~Server() { gate_->close(); }

// Takes the port and begins to listen. Connections made between this and start() wait in the
// system's queue. Each step runs only if those before it succeeded, so ec holds the first failure.
std::expected<void, std::string> Server::bind(std::uint16_t port, std::string_view in_use_hint) {
  beast::error_code ec;
  const tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), port);
  acceptor_.open(ep.protocol(), ec);
  // Lets a restarted program take its port again while old connections linger in TIME_WAIT.
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    std::string text = fmt::format("cannot serve the pages on 127.0.0.1:{}: {}", port, ec.message());
    if (ec == net::error::address_in_use && !in_use_hint.empty()) {
      fmt::format_to(std::back_inserter(text), " ({})", in_use_hint);
    }
    return std::unexpected(std::move(text));
  }
  // With port 0 the system chooses one, so the real number is read back. The asset server is made
  // after this because it is given the address with that number.
  port_ = acceptor_.local_endpoint().port();
  assets_ = std::make_unique<AssetServer>(context_, fmt::format("ws://127.0.0.1:{}", port_));
  return {};
}

std::string Server::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Needs a successful bind() first: assets_ is created there and dereferenced here.
void Server::start() {
  accept(std::make_shared<const Shared>(
      Shared{limits_, host_, hub_, *assets_, fmt::format("127.0.0.1:{}", port_), origin(), gate_}));
}

// Takes one connection and then calls itself for the next. The pointer arrives as const void
// because Shared is known only in this file; it must be the one made by start().
void Server::accept(std::shared_ptr<const void> shared_any) {
  auto shared = std::static_pointer_cast<const Shared>(shared_any);
  acceptor_.async_accept([this, shared, stopped = stopped_](beast::error_code ec, tcp::socket socket) {
    // The flag is shared with the handler, so it can be read even if the server is gone; it must
    // be tested before anything reached through this.
    if (*stopped) return;
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      // An empty slot means the limit is reached: the connection is closed at once, and accepting
      // goes on.
      if (auto slot = slots_->take()) {
        std::make_shared<HttpSession>(std::move(socket), std::move(slot), shared)->run();
      } else {
        kestavion_base::log::warn(kTarget, "connection limit reached; refusing a connection");
        beast::error_code ignored;
        socket.close(ignored);
      }
    }
    accept(shared);
  });
}

// The flag is set before the acceptor is closed, so an accept that completes from now on starts no
// session and no further accept.
void Server::stop() {
  *stopped_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  hub_.close_all();
}

}  // namespace kestavion_shell::detail

