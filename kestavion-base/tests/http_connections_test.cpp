// The HTTP client against the fake API server: answer bodies are bounded, connections are kept
// and opened ahead, and a request can be stopped.
#include "kestavion_base/http.hpp"

#include "kestavion_testing/fake_api_server.hpp"
#include "kestavion_testing/ports.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace http = kestavion_base::http;
using kestavion_testing::FakeApiServer;
using kestavion_testing::Reply;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPath = "/usage/record";

http::Client client(http::ClientOptions options = {.timeout = 10s}) {
  auto c = http::Client::build(std::move(options));
  EXPECT_TRUE(c.has_value());
  return *c;
}

http::Request post(const FakeApiServer& server) {
  return {.method = http::Method::Post, .url = server.base_url() + std::string(kPath), .body = http::JsonBody{R"({"a":1})"}};
}

// Peak resident memory of the process in KiB, reset to the current use by reset_peak_kib().
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}
void reset_peak_kib() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST(HttpShorten, QuotesUpTo1KiBAndMarksWhatIsCut) {
  const std::string kib(1024, 'x');
  EXPECT_EQ(http::shorten_for_message("kurz"), "kurz");
  EXPECT_EQ(http::shorten_for_message(kib), kib);
  EXPECT_EQ(http::shorten_for_message(kib + "y"), kib + "… [shortened from 1025 bytes]");
  EXPECT_EQ(http::shorten_for_message("kurz", true), "kurz… [shortened from more than 4 bytes]");
  // A character across the limit is left out whole; ill-formed bytes are mended.
  EXPECT_EQ(http::shorten_for_message(std::string(1023, 'x') + "ü" + kib), std::string(1023, 'x') + "… [shortened from 2049 bytes]");
  EXPECT_EQ(http::shorten_for_message("\xff" + kib), "\uFFFD" + std::string(1023, 'x') + "… [shortened from 1025 bytes]");
}

// Bodies beyond the client's limit end the request as a body error, whatever their length and pace:
// a declared length, a fast stream that never ends and a slowly growing one.
TEST(HttpBodyLimit, LongBodiesEndAsBodyErrors) {
  struct Case {
    const char* name;
    Reply reply;
    std::size_t limit;
  };
  const Case cases[] = {
      {"declared length", Reply::text(500, std::string(300'000, 'e')), 100'000},
      {"fast endless stream", Reply::endless(std::string(64 * 1024, 's'), 0ms), 4 * 1024 * 1024},
      {"slowly growing stream", Reply::endless(std::string(512, 'g'), 5ms), 8 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApiServer server;
    server.set_default("POST", kPath, c.reply);
    reset_peak_kib();
    const long peak_before = peak_kib();
    const auto started = std::chrono::steady_clock::now();
    auto r = client({.timeout = 20s, .max_body_bytes = c.limit}).send(post(server));
    const auto took = std::chrono::steady_clock::now() - started;
    const long peak_growth = peak_kib() - peak_before;
    std::cout << c.name << ": limit " << c.limit << " bytes, peak resident memory grew by " << peak_growth
              << " KiB, ended after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, c.reply.status);
    EXPECT_TRUE(r->body_over_limit);
    EXPECT_EQ(r->body.size(), c.limit);
    EXPECT_EQ(r->text().error(), "answer body larger than " + std::to_string(c.limit) + " bytes");
    EXPECT_EQ(r->text_or_empty(), "");
    const std::string quoted = r->quoted_body();
    EXPECT_TRUE(quoted.ends_with("… [shortened from more than " + std::to_string(c.limit) + " bytes]")) << quoted.substr(1024);
    EXPECT_LT(took, 10s);
    // Generous for sanitizers and allocators; without the limit the fast stream alone would fill
    // gigabytes before the time-out.
    EXPECT_LT(peak_growth, 4 * static_cast<long>(c.limit / 1024) + 128 * 1024);
  }
}

TEST(HttpBodyLimit, BodyUpToTheLimitIsWhole) {
  FakeApiServer server;
  server.set_default("POST", kPath, Reply::text(200, std::string(4096, 'a')));
  auto r = client({.max_body_bytes = 4096}).send(post(server));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->text(), std::string(4096, 'a'));
  EXPECT_FALSE(r->body_over_limit);
  EXPECT_EQ(http::ClientOptions{}.max_body_bytes, 4u * 1024 * 1024);
}

TEST(HttpConnections, RequestsOfOneClientShareOneConnectionAndSendTheSameBytes) {
  FakeApiServer server;
  auto c = client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.send(post(server)));
  EXPECT_EQ(server.connections(), 1u);
  const auto reqs = server.requests_to(kPath);
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.headers, reqs[0].headers);
    EXPECT_EQ(r.body, reqs[0].body);
  }
  // A fresh client sends the same request too.
  ASSERT_TRUE(client().send(post(server)));
  EXPECT_EQ(server.requests_to(kPath).back().headers, reqs[0].headers);
  EXPECT_EQ(server.connections(), 2u);
}

TEST(HttpConnections, ClientIsSafeToUseFromSeveralThreads) {
  FakeApiServer server;
  auto c = client();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto r = c.send(post(server));
        if (r && r->success()) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 30);
}

TEST(HttpConnections, WarmUpOpensTheConnectionTheNextRequestUses) {
  FakeApiServer server;
  auto c = client();
  EXPECT_TRUE(c.warm_up(server.base_url() + "/proxy/audio/transcriptions"));
  ASSERT_TRUE(eventually([&] { return server.connections() == 1; }));
  ASSERT_TRUE(c.send(post(server)));
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.count(kPath), 1u);

  // The kept connection is live: nothing to open.
  EXPECT_FALSE(c.warm_up(server.base_url() + "/"));
  ASSERT_TRUE(c.send(post(server)));
  EXPECT_EQ(server.connections(), 1u);

  // The server closes idle connections after a second: a warm-up opens a fresh one.
  ASSERT_TRUE(eventually([&] { return c.warm_up(server.base_url() + "/"); }, 5s));
  ASSERT_TRUE(c.send(post(server)));
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(server.count(kPath), 3u);
}

TEST(HttpConnections, WarmUpThatCannotConnectLeavesTheRequestItsOwnError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(kestavion_testing::closed_port()) + "/";
  auto c = client();
  EXPECT_FALSE(c.warm_up("file:///etc/passwd"));
  EXPECT_TRUE(c.warm_up(url));
  auto r = c.send({.url = url});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::HttpError::Kind::Connect);
}

TEST(HttpStop, StopRequestEndsAWaitingRequestAtOnce) {
  FakeApiServer server;
  server.set_default("POST", kPath, Reply::json({}).after(10s));
  std::stop_source stop;
  auto request = post(server);
  request.stop = stop.get_token();
  std::thread stopper([&] {
    server.wait_for(kPath, 1, 5s);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = client({.timeout = 30s}).send(request);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, http::HttpError::Kind::Cancelled);
  EXPECT_EQ(r.error().display(), "request cancelled");
  EXPECT_FALSE(r.error().no_response());

  std::stop_source already;
  already.request_stop();
  request.stop = already.get_token();
  EXPECT_EQ(client().send(request).error().kind, http::HttpError::Kind::Cancelled);
}
