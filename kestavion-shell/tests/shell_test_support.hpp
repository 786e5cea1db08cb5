#pragma once
// Test support for the shell: small asset sets, a shell running on a thread of its own, a
// WebSocket client, raw HTTP requests and a test-control client.
#include <brotli/encode.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestavion_platform/env.hpp"
#include "kestavion_platform/virtual_desktop.hpp"
#include "kestavion_shell/shell.hpp"
#include "kestavion_testing/temp_dir.hpp"

namespace shell_test {

using kestavion_shell::Json;

inline std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// An asset set that owns its bytes.
class TestAssets {
 public:
  TestAssets(std::vector<std::pair<std::string, std::string>> files, std::vector<std::string> global_hashes = {},
             std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes = {}) {
    paths_.reserve(files.size());
    for (auto& [path, text] : files) {
      paths_.push_back(path);
      data_.push_back(brotli(text));
    }
    for (std::size_t i = 0; i < paths_.size(); ++i) files_.push_back({paths_[i], data_[i]});
    global_ = std::move(global_hashes);
    for (const auto& g : global_) global_views_.push_back(g);
    for (auto& [page, hashes] : page_hashes) {
      page_names_.push_back(page);
      page_hash_strings_.push_back(hashes);
    }
    for (std::size_t i = 0; i < page_names_.size(); ++i) {
      std::vector<std::string_view> views(page_hash_strings_[i].begin(), page_hash_strings_[i].end());
      page_hash_views_.push_back(std::move(views));
    }
    for (std::size_t i = 0; i < page_names_.size(); ++i) page_hashes_.push_back({page_names_[i], page_hash_views_[i]});
  }

  kestavion_shell::EmbeddedAssetSet set() const { return {files_, global_views_, page_hashes_}; }

 private:
  std::vector<std::string> paths_;
  std::vector<std::vector<std::uint8_t>> data_;
  std::vector<kestavion_shell::EmbeddedAsset> files_;
  std::vector<std::string> global_;
  std::vector<std::string_view> global_views_;
  std::vector<std::string> page_names_;
  std::vector<std::vector<std::string>> page_hash_strings_;
  std::vector<std::vector<std::string_view>> page_hash_views_;
  std::vector<kestavion_shell::PageScriptHashes> page_hashes_;
};

inline const TestAssets& default_assets() {
  static const TestAssets assets({{"/index.html", "<!doctype html><meta name=\"kv-api-base\" content=\"__KV_API_BASE__\"><title>main</title>"},
                                  {"/overlay.html", "<style nonce=\"__KV_STYLE_NONCE__\"></style><p>overlay</p>"},
                                  {"/assets/main-1a2b.js", "export const x = 1;\n"},
                                  {"/assets/tokens-3c4d.css", ":root{--kv-a:1}"},
                                  {"/kestavion-icon-16.png", std::string("\x89PNG\r\n\x1a\n", 8)}},
                                 {"'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='"},
                                 {{"/overlay.html", {"'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='"}}});
  return assets;
}

inline kestavion_shell::AppContext test_context(const TestAssets& assets = default_assets()) {
  auto ctx = kestavion_shell::build_app_context(assets.set(), "https://api.kestavion.example");
  EXPECT_TRUE(ctx) << (ctx ? "" : ctx.error());
  return std::move(*ctx);
}

// A clean virtual desktop; as a fixture's first member it runs before the shell is built.
struct DesktopReset {
  DesktopReset() { kestavion_platform::virtual_desktop::reset(); }
};

// A shell built and run on a thread of its own (its main loop), with its own data folder.
class RunningShell {
 public:
  explicit RunningShell(kestavion_shell::ShellConfig config, kestavion_shell::AppContext context = test_context())
      : dir_("kv-shell") {
    config.port = config.port.value_or(0);
    config.data_dir = dir_.path();
    config.single_instance = false;
    if (!config.test_control) config.test_control = dir_.path() / "control.sock";
    std::promise<std::string> built;
    auto ready = built.get_future();
    thread_ = std::thread([this, &built, config = std::move(config), context = std::move(context)]() mutable {
      auto shell = kestavion_shell::Shell::build(std::move(config), std::move(context));
      if (!shell) {
        built.set_value(shell.error().display());
        return;
      }
      shell_ = std::move(*shell);
      built.set_value("");
      exit_code_.set_value(shell_->run());
    });
    const auto error = ready.get();
    if (!error.empty()) {
      thread_.join();
      throw std::runtime_error(error);
    }
    exit_future_ = exit_code_.get_future();
    // Wait until the context's windows exist and the setup step ran.
    // (A loop that ends before this runs drops it, and the wait ends with it.)
    auto idle = std::make_shared<std::promise<void>>();
    auto idle_done = idle->get_future();
    shell_->post([idle](kestavion_shell::Shell&) { idle->set_value(); });
    idle.reset();  // the task holds the only reference now
    idle_done.wait();
  }

  ~RunningShell() {
    if (thread_.joinable()) {
      shell_->exit(0);
      thread_.join();
    }
  }

  kestavion_shell::Shell& operator*() { return *shell_; }
  kestavion_shell::Shell* operator->() { return shell_.get(); }
  std::uint16_t port() const { return shell_->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(shell_->port()); }
  std::string origin() const { return "http://" + host(); }
  const std::filesystem::path& data_dir() const { return dir_.path(); }

  // The exit code once run() returned (waits at most `timeout`).
  std::optional<int> wait_exit(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    if (exit_future_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    const int code = exit_future_.get();
    thread_.join();
    return code;
  }

  // The window's secret, read from its page address through the test-control channel.
  std::string secret(const std::string& label);

 private:
  kestavion_testing::TempDir dir_;
  std::unique_ptr<kestavion_shell::Shell> shell_;
  std::thread thread_;
  std::promise<int> exit_code_;
  std::future<int> exit_future_;
};

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

inline void set_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The status code of a raw HTTP exchange (0 when the connection closed without an answer), and
// the whole answer.
struct RawAnswer {
  int status = 0;
  std::string text;
  std::string header(std::string_view name) const {
    const auto key = "\r\n" + std::string(name) + ": ";
    const auto at = text.find(key);
    if (at == std::string::npos) return {};
    const auto start = at + key.size();
    return text.substr(start, text.find("\r\n", start) - start);
  }
  std::string body() const {
    const auto at = text.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : text.substr(at + 4);
  }
};

inline RawAnswer raw_http(std::uint16_t port, const std::string& request) {
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  set_timeouts(s.native_handle(), std::chrono::seconds(10));
  boost::asio::write(s, boost::asio::buffer(request));
  RawAnswer a;
  std::array<char, 8192> buf;
  boost::system::error_code ec;
  for (;;) {
    const auto n = s.read_some(boost::asio::buffer(buf), ec);
    a.text.append(buf.data(), n);
    if (ec) break;
    // A complete answer with a length: stop (keep-alive keeps the socket open).
    const auto head_end = a.text.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto len = a.header("Content-Length");
      if (!len.empty() && a.text.size() >= head_end + 4 + std::stoul(len)) break;
      if (a.text.rfind("HEAD ", 0) == 0) break;
    }
  }
  if (a.text.rfind("HTTP/1.1 ", 0) == 0) a.status = std::stoi(a.text.substr(9, 3));
  return a;
}

inline RawAnswer get(std::uint16_t port, const std::string& target, const std::string& extra = "") {
  return raw_http(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
                            "Connection: close\r\n\r\n");
}

// A bridge client over Boost.Beast.
class WsClient {
 public:
  // Connects and performs the handshake; throws when the server refuses it.
  explicit WsClient(std::uint16_t port, std::optional<std::string> origin = std::nullopt,
                    std::optional<std::string> host = std::nullopt)
      : io_(std::make_unique<boost::asio::io_context>()), ws_(*io_) {
    auto& sock = beast::get_lowest_layer(ws_);
    sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    set_timeouts(sock.native_handle(), std::chrono::seconds(15));
    const auto h = host.value_or("127.0.0.1:" + std::to_string(port));
    const auto o = origin.value_or("http://127.0.0.1:" + std::to_string(port));
    ws_.set_option(websocket::stream_base::decorator([o](websocket::request_type& req) {
      if (!o.empty()) req.set(beast::http::field::origin, o);
    }));
    ws_.handshake(h, "/__kv/bridge");
  }

  void send_text(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
  void send(const Json& j) { send_text(j.dump()); }

  // The next message, or nothing when the socket closed or timed out (see close_code()).
  std::optional<Json> receive() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      closed_ = true;
      return std::nullopt;
    }
    return Json::parse(beast::buffers_to_string(buf.data()));
  }

  // Reads until the server closes; the close code it sent (0 when none).
  int close_code() {
    while (!closed_) receive();
    return ws_.reason().code;
  }

  // Hello, expecting a welcome; the label it names.
  std::string hello(const std::string& secret) {
    send(Json{{"t", "hello"}, {"secret", secret}});
    auto m = receive();
    if (!m || (*m)["t"] != "welcome") return {};
    return (*m)["label"].get<std::string>();
  }

  // One call and its reply (events before it are kept for events()).
  Json call(const Json& msg) {
    send(msg);
    const auto id = msg["id"];
    for (;;) {
      auto m = receive();
      if (!m) return Json{{"closed", true}};
      if ((*m)["t"] == "reply" && (*m)["id"] == id) return *m;
      events_.push_back(*m);
    }
  }
  Json invoke(std::uint64_t id, const std::string& cmd, Json args = Json::object()) {
    return call(Json{{"t", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
  }
  Json shell(std::uint64_t id, const std::string& group, const std::string& cmd, Json args = Json::object()) {
    return call(Json{{"t", "shell"}, {"id", id}, {"group", group}, {"cmd", cmd}, {"args", std::move(args)}});
  }
  // The next event (kept ones first).
  std::optional<Json> next_event() {
    if (!events_.empty()) {
      auto e = events_.front();
      events_.pop_front();
      return e;
    }
    for (;;) {
      auto m = receive();
      if (!m) return std::nullopt;
      if ((*m)["t"] == "event") return m;
    }
  }
  // The messages a call() kept while it waited for its reply (events, other replies), in order.
  std::deque<Json> take_kept() { return std::exchange(events_, {}); }
  void set_read_timeout(std::chrono::milliseconds t) { set_timeouts(beast::get_lowest_layer(ws_).native_handle(), t); }

 private:
  std::unique_ptr<boost::asio::io_context> io_;  // stays in place when the client moves
  websocket::stream<tcp::socket> ws_;
  std::deque<Json> events_;
  bool closed_ = false;
};

// Whether the handshake was refused with an HTTP status.
inline bool handshake_refused(std::uint16_t port, std::optional<std::string> origin, std::optional<std::string> host) {
  try {
    WsClient c(port, std::move(origin), std::move(host));
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

// A test-control client: one JSON line out, one in.
class ControlClient {
 public:
  explicit ControlClient(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("test control: cannot connect to " + path.string());
    }
    set_timeouts(fd_, std::chrono::seconds(20));
  }
  ~ControlClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  Json request(const Json& req) {
    const auto line = req.dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return Json{{"ok", false}};
    std::string got;
    char c = 0;
    while (::recv(fd_, &c, 1, 0) == 1) {
      if (c == '\n') return Json::parse(got);
      got += c;
    }
    return Json{{"ok", false}, {"error", "connection closed"}};
  }
  // The value of a request that must succeed.
  Json value(const Json& req) {
    auto r = request(req);
    EXPECT_TRUE(r.value("ok", false)) << req.dump() << " -> " << r.dump();
    return r.value("value", Json());
  }

 private:
  int fd_ = -1;
};

inline std::string secret_of(const std::string& url) {
  const auto at = url.find("#kv-secret=");
  return at == std::string::npos ? std::string() : url.substr(at + 11);
}

inline std::string RunningShell::secret(const std::string& label) {
  ControlClient c(dir_.path() / "control.sock");
  return secret_of(c.value(Json{{"op", "page_url"}, {"label", label}})["url"].get<std::string>());
}

}  // namespace shell_test
