/*
 * Drives the HTTP client's plain, non-streaming send over real loopback sockets and checks how
 * each outcome is classified. A test hands a one-connection peer a behaviour that plays the
 * server, sends a request to the peer's URL, and then looks either at the response or at the error
 * kind. An answer whose head arrived counts as a response whatever its status, even with a broken
 * body; refused, silent and dropped connections come back as errors. Header checks and status
 * texts are tested without a peer. The peer runs on its own thread, which is joined when the
 * test's scope ends, so a behaviour has to return by itself.
 */
#include "kestavion_base/http.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "kestavion_testing/ports.hpp"

namespace http = kestavion_base::http;
using namespace std::chrono_literals;

namespace {

// A loopback listener that handles exactly one connection with the given behaviour.
class OneShotPeer {
 public:
  // behaviour(fd, request_bytes) runs after the request head (and what follows it in the same
  // reads) has been received.
  explicit OneShotPeer(std::function<void(int, const std::string&)> behaviour, bool accept = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one, for url().
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the thread does, so a client that connects ahead of accept waits in
    // the backlog instead of being refused.
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (!accept) return;
    thread_ = std::thread([this, behaviour = std::move(behaviour)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // The whole buffer is searched each time because the blank line that ends the head may be
      // split over two reads. If the client closes early, the behaviour still runs with what has
      // arrived.
      while (got.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      behaviour(c, got);
      ::close(c);
    });
  }
  // The shutdown comes first to wake a thread still blocked in accept, as when no client ever
  // connected; without that the join could wait forever.
  ~OneShotPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url(std::string_view path = "/x") const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a connection closed by the
// client into an error return, which ends the writing quietly, where SIGPIPE would kill the test
// process.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

http::Client client(std::chrono::milliseconds timeout = 5s, http::Headers defaults = {}) {
  auto c = http::Client::build({.default_headers = std::move(defaults), .timeout = timeout});
  EXPECT_TRUE(c.has_value());
  return *c;
}

}  // namespace

TEST(HttpStatus, ReasonPhrasesAndUnknownCodes) {
  EXPECT_EQ(http::status_text(200), "200 OK");
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http::reason_phrase(299), "");
}

// A true result means the value is refused, so EXPECT_FALSE marks the accepted ones.
TEST(HttpContentType, AcceptsMediaTypesAndRefusesOthers) {
  EXPECT_FALSE(http::check_content_type("audio/wav"));
  EXPECT_FALSE(http::check_content_type("text/plain; charset=utf-8"));
  EXPECT_TRUE(http::check_content_type("audio"));
  EXPECT_TRUE(http::check_content_type("audio/ wav"));
  EXPECT_TRUE(http::check_content_type("a/b\r\nX-Evil: 1"));
}

TEST(HttpClient, BuildRefusesHeadersThatWouldInjectLines) {
  // Written out as is, this value would end its line after "1" and start a second header, X-B.
  auto c = http::Client::build({.default_headers = {{"X-A", "1\r\nX-B: 2"}}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, http::HttpError::Kind::Build);
  auto ok = client();
  auto r = ok.send({.url = "http://127.0.0.1:1/", .headers = {{"Bad Name", "v"}}});
  ASSERT_FALSE(r);
}

TEST(HttpClient, RefusedConnectionIsNoResponse) {
  auto r = client().send({.url = "http://127.0.0.1:" + std::to_string(kestavion_testing::closed_port()) + "/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::HttpError::Kind::Connect);
  EXPECT_TRUE(r.error().no_response());
  EXPECT_TRUE(r.error().display().starts_with("connection failed: ")) << r.error().display();
}

TEST(HttpClient, ServerThatNeverAnswersTimesOut) {
  // The peer holds the connection until the client gives up and closes it.
  OneShotPeer peer([](int fd, const std::string&) {
    char b;
    while (::recv(fd, &b, 1, 0) > 0) {
    }
  });
  // 200ms replaces the helper's default of 5s to keep the wait short.
  auto r = client(200ms).send({.url = peer.url()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::HttpError::Kind::Timeout);
  EXPECT_TRUE(r.error().no_response());
}

TEST(HttpClient, ConnectionClosedWithoutAnswerIsReset) {
  // Returning at once closes the connection after the request head was read and before a single
  // response byte was sent.
  OneShotPeer peer([](int, const std::string&) {});
  auto r = client().send({.method = http::Method::Post, .url = peer.url(), .body = http::JsonBody{"{}"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::HttpError::Kind::Reset);
  EXPECT_TRUE(r.error().no_response());
}

TEST(HttpClient, ErrorStatusIsAnAnswerWithHeadersAndBody) {
  // Declared before the peer so that it outlives the thread writing to it.
  std::string seen;
  OneShotPeer peer([&](int fd, const std::string& req) {
    // Stored before the reply goes out, so it is filled by the time send returns the answer.
    seen = req;
    write_all(fd, "HTTP/1.1 503 Whatever\r\nX-Reason: busy\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy");
  });
  auto r = client(5s, {{"X-Kestavion-Version", "0.7.2"}, {"X-Replaced", "old"}})
               .send({.method = http::Method::Post,
                      .url = peer.url("/p?q=1"),
                      .headers = {{"x-replaced", "new"}},
                      .body = http::JsonBody{R"({"a":1})"}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 503);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->status_text(), "503 Service Unavailable");  // the standard phrase, not the server's
  EXPECT_EQ(r->header("x-reason"), "busy");
  EXPECT_EQ(r->body, "busy");
  EXPECT_TRUE(seen.starts_with("POST /p?q=1 HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("X-Kestavion-Version: 0.7.2\r\n"), std::string::npos);
  EXPECT_NE(seen.find("x-replaced: new\r\n"), std::string::npos);
  // Names are matched without regard to case: the request's x-replaced displaces the default
  // X-Replaced instead of being sent beside it.
  EXPECT_EQ(seen.find("X-Replaced: old"), std::string::npos);
  EXPECT_NE(seen.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(seen.find("User-Agent"), std::string::npos);  // none unless configured
  EXPECT_EQ(seen.find("Expect"), std::string::npos);
}

TEST(HttpClient, BodyCutShortKeepsTheStatusAndReportsTheBodyError) {
  OneShotPeer peer([](int fd, const std::string&) {
    // Announces 100 bytes but delivers 8 before the connection closes.
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"text\":");
  });
  auto r = client().send({.url = peer.url()});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->body_error);
  // The partial text is not handed out as if complete: text() fails and text_or_empty() gives an
  // empty string.
  EXPECT_FALSE(r->text());
  EXPECT_EQ(r->text_or_empty(), "");
}

TEST(HttpClient, RedirectsAreNotFollowed) {
  OneShotPeer peer([](int fd, const std::string&) {
    write_all(fd, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n");
  });
  auto r = client().send({.url = peer.url()});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "http://127.0.0.1:1/elsewhere");
}

TEST(HttpClient, OnlyHttpAndHttpsAreAllowed) {
  auto r = client().send({.url = "file:///etc/passwd"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::HttpError::Kind::InvalidUrl);
  // A URL refused for its scheme does not count as no_response, unlike the connect, time-out and
  // reset errors above.
  EXPECT_FALSE(r.error().no_response());
}
