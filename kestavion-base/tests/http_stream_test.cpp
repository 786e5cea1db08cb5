// The streaming call of the HTTP client: bodies handed over in pieces, the byte cap, broken and
// stalled bodies, answers that are not 2xx, and a receiver that stops.
#include "kestavion_base/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestavion_testing/fake_api_server.hpp"

namespace http = kestavion_base::http;
using kestavion_testing::FakeApiServer;
using kestavion_testing::Reply;
using namespace std::chrono_literals;

namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

struct Received {
  std::vector<int> heads;
  std::optional<std::string> length;
  std::string body;
  std::size_t pieces = 0;
  bool piece_before_head = false;
};

http::StreamHandler collect(Received& r, std::uint64_t max_bytes) {
  http::StreamHandler h;
  h.max_bytes = max_bytes;
  h.on_head = [&r](int status, const http::Headers& headers) {
    r.heads.push_back(status);
    for (const auto& x : headers) {
      if (x.name == "Content-Length") r.length = x.value;
    }
    return true;
  };
  h.on_chunk = [&r](std::string_view piece) {
    if (r.heads.empty()) r.piece_before_head = true;
    r.body.append(piece);
    ++r.pieces;
    return true;
  };
  return h;
}

http::Client client() {
  auto c = http::Client::build({.timeout = 20s});
  EXPECT_TRUE(c);
  return *c;
}

}  // namespace

// A 2xx body arrives whole and in order, after the head, in pieces; nothing of it is kept in the
// response. With and without a Content-Length.
TEST(HttpStream, HandsOverTheBodyInPiecesAfterTheHead) {
  FakeApiServer server;
  const auto data = pattern(700 * 1024);
  server.set_default("GET", "/pkg", Reply::bytes(data));
  server.set_default("GET", "/chunked", Reply::bytes(data).without_length());
  for (const char* path : {"/pkg", "/chunked"}) {
    SCOPED_TRACE(path);
    Received r;
    auto res = client().stream({.url = server.base_url() + path}, collect(r, data.size()));
    ASSERT_TRUE(res) << res.error().display();
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body.empty());
    EXPECT_FALSE(res->body_error);
    EXPECT_EQ(r.heads, std::vector<int>{200});
    EXPECT_FALSE(r.piece_before_head);
    EXPECT_GT(r.pieces, 1u);
    EXPECT_TRUE(r.body == data);
    EXPECT_EQ(r.length, std::string(path) == "/pkg" ? std::optional<std::string>(std::to_string(data.size())) : std::nullopt);
  }
}

// The cap holds exactly: its size passes, one byte more ends the transfer as over the limit.
TEST(HttpStream, ByteCapIsExact) {
  FakeApiServer server;
  server.set_default("GET", "/pkg", Reply::bytes(pattern(100000)).without_length());
  Received fits;
  auto ok = client().stream({.url = server.base_url() + "/pkg"}, collect(fits, 100000));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->body_error);
  EXPECT_EQ(fits.body.size(), 100000u);

  Received over;
  auto res = client().stream({.url = server.base_url() + "/pkg"}, collect(over, 99999));
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body_over_limit);
  EXPECT_EQ(res->body_error, "answer body larger than 99999 bytes");
  EXPECT_LE(over.body.size(), 99999u);
}

// A body shorter than its Content-Length is a body error, not a complete answer.
TEST(HttpStream, ShortBodyIsABodyError) {
  FakeApiServer server;
  server.set_default("GET", "/pkg", Reply::bytes(pattern(5000)).cut_short(1000));
  Received r;
  auto res = client().stream({.url = server.base_url() + "/pkg"}, collect(r, 1 << 20));
  ASSERT_TRUE(res);
  ASSERT_TRUE(res->body_error);
  EXPECT_FALSE(res->body_over_limit);
  EXPECT_EQ(r.body.size(), 5000u);
  EXPECT_EQ(r.length, "6000");
}

// Other answers keep their (small) body for messages; their head is still reported.
TEST(HttpStream, ErrorAnswersAreKeptNotStreamed) {
  FakeApiServer server;
  server.set_default("GET", "/pkg", Reply::text(404, "gibt es nicht"));
  server.set_default("GET", "/moved", Reply::redirect(302, "/elsewhere"));
  Received r;
  auto res = client().stream({.url = server.base_url() + "/pkg"}, collect(r, 1 << 20));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "gibt es nicht");
  EXPECT_EQ(r.heads, std::vector<int>{404});
  EXPECT_TRUE(r.body.empty());

  auto moved = client().stream({.url = server.base_url() + "/moved"}, collect(r, 1 << 20));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->header("Location"), "/elsewhere");
  EXPECT_EQ(server.count("/elsewhere"), 0u);  // never followed
}

// A receiver that says no, at the head or at a piece, ends the transfer with the stop text.
TEST(HttpStream, ReceiverCanStop) {
  FakeApiServer server;
  server.set_default("GET", "/pkg", Reply::bytes(pattern(300000)));
  http::StreamHandler at_head{.on_head = [](int, const http::Headers&) { return false; },
                              .on_chunk = [](std::string_view) { ADD_FAILURE() << "piece after a refused head"; return true; },
                              .max_bytes = 1 << 20};
  auto a = client().stream({.url = server.base_url() + "/pkg"}, at_head);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body_error, std::string(http::kStoppedByReceiver));

  std::size_t pieces = 0;
  http::StreamHandler at_piece{.on_chunk = [&](std::string_view) { return ++pieces < 2; }, .max_bytes = 1 << 20};
  auto b = client().stream({.url = server.base_url() + "/pkg"}, at_piece);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body_error, std::string(http::kStoppedByReceiver));
  EXPECT_EQ(pieces, 2u);
}

// A body that stops arriving ends after the stall time-out although no whole-request time-out is set.
TEST(HttpStream, StalledBodyTimesOut) {
  FakeApiServer server;
  server.set_default("GET", "/pkg", Reply::endless("x", 60s));
  auto c = http::Client::build({});
  ASSERT_TRUE(c);
  Received r;
  auto h = collect(r, 1 << 20);
  h.stall_timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  auto res = c->stream({.url = server.base_url() + "/pkg"}, h);
  ASSERT_TRUE(res);
  ASSERT_TRUE(res->body_error);
  EXPECT_NE(res->body_error->find("timed out"), std::string::npos) << *res->body_error;
  EXPECT_EQ(r.body, "x");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}
