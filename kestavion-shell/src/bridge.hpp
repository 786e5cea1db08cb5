#pragma once
// The bridge: one WebSocket per page. The page says hello with its window's secret first; then
// its calls go to the host (program commands and shell commands) and come back as replies, and
// the events it listens to arrive as event messages. Everything here runs on the network thread.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestavion_shell/invocation.hpp"
#include "kestavion_shell/shell.hpp"

namespace kestavion_shell::detail {

class BridgeSession;

// Implemented by the shell; called on the network thread.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  // The window whose secret this is; compared in constant time.
  virtual std::optional<std::string> label_for_secret(std::string_view secret) = 0;
  // `session` tells a page's sockets apart (a reload opens a new one); never reused in a run.
  virtual void page_connected(const std::string& label, bool connected, std::uint64_t session) = 0;
  virtual void invoke(const std::string& label, std::string command, Json args, Reply reply) = 0;
  virtual void shell_command(const std::string& label, std::string group, std::string command, Json args,
                             Reply reply, std::weak_ptr<BridgeSession> session) = 0;
};

class ConnectionSlot;

// The server's connection slots (network thread only): at most `limit` connections at a time. A
// connection is proven once it finished a request or its page said hello. When every slot is
// taken, a new connection takes the slot of the oldest connection that is not proven (idle, half a
// request, a socket without hello), which is closed; welcomed pages and finished requests keep
// theirs, so a local process cannot hold every slot with connections that do nothing.
class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  explicit ConnectionSlots(std::size_t limit) : limit_(limit) {}

  // A slot for a new connection; null when every slot is held by a proven connection.
  std::unique_ptr<ConnectionSlot> take();
  std::size_t count() const { return entries_.size(); }

 private:
  friend class ConnectionSlot;
  struct Entry {
    std::uint64_t id = 0;
    bool proven = false;
    std::function<void()> close;
  };
  Entry* find(std::uint64_t id);
  void release(std::uint64_t id);

  std::size_t limit_;
  std::uint64_t next_id_ = 0;
  std::deque<Entry> entries_;  // oldest first
};

// One connection's place; given back when its owner lets go (or taken by a newer connection).
class ConnectionSlot {
 public:
  ConnectionSlot(std::weak_ptr<ConnectionSlots> slots, std::uint64_t id) : slots_(std::move(slots)), id_(id) {}
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // How to close the connection when a newer one takes its slot (replaces an earlier way).
  void on_evict(std::function<void()> close);
  // The connection finished a request or said hello: its slot is no longer taken from it.
  void prove();

 private:
  std::weak_ptr<ConnectionSlots> slots_;
  std::uint64_t id_;
};

// The way from any thread onto the network thread for as long as its io_context exists: a reply
// answered (or dropped unanswered) after the shell is gone must not post into a destroyed
// context. The server closes the gate before the context goes; later posts are dropped.
class NetGate {
 public:
  explicit NetGate(boost::asio::io_context& io) : io_(&io) {}
  void post(std::function<void()> task);
  void close();

 private:
  std::mutex mutex_;
  boost::asio::io_context* io_;
};

// The welcomed sessions by window label.
class SessionHub {
 public:
  void attach(const std::string& label, const std::shared_ptr<BridgeSession>& s);
  void detach(const BridgeSession* s);
  void emit(const std::optional<std::string>& label, const std::string& event, const std::string& frame);
  void close_label(const std::string& label);
  void close_all();
  std::size_t count(const std::string& label) const;

 private:
  std::multimap<std::string, std::weak_ptr<BridgeSession>> sessions_;
};

struct BridgeOptions {
  ShellLimits limits;
};

class BridgeSession : public std::enable_shared_from_this<BridgeSession> {
 public:
  using Request = boost::beast::http::request<boost::beast::http::empty_body>;

  BridgeSession(boost::beast::tcp_stream stream, std::unique_ptr<ConnectionSlot> slot, BridgeHost& host,
                SessionHub& hub, const ShellLimits& limits, std::shared_ptr<NetGate> gate);
  ~BridgeSession();

  void accept(Request request);
  void listen(const std::string& event) { listening_.insert(event); }
  void unlisten(const std::string& event) { listening_.erase(event); }
  bool listens(const std::string& event) const { return listening_.contains(event); }
  void send(std::string frame);
  void close(boost::beast::websocket::close_code code);
  const std::string& label() const { return label_; }
  std::uint64_t id() const { return id_; }  // set at construction, readable from any thread

 private:
  void read();
  void on_message(std::string text);
  void on_hello(const Json& msg);
  void on_call(const Json& msg, bool shell);
  void reply(std::uint64_t id, bool ok, Json value);
  void write_next();
  void finish();

  const std::uint64_t id_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  boost::asio::steady_timer hello_timer_;
  std::unique_ptr<ConnectionSlot> slot_;
  BridgeHost& host_;
  SessionHub& hub_;
  const ShellLimits& limits_;
  std::shared_ptr<NetGate> gate_;
  std::string label_;
  bool welcomed_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  bool finished_ = false;
  std::optional<boost::beast::websocket::close_code> close_code_;
  std::set<std::string> listening_;
  std::set<std::uint64_t> pending_;
  std::deque<std::string> out_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
};

// "{"t":"event",...}" for an event; shared by all receivers.
std::string event_frame(std::string_view event, const Json& payload);
// Letters, digits, '-', '/', ':' and '_', at least one.
bool valid_event_name(std::string_view name);
// Nesting deeper than `max_depth` arrays and objects (counted outside strings).
bool json_too_deep(std::string_view text, std::size_t max_depth);

}  // namespace kestavion_shell::detail
