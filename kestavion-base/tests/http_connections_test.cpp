// The HTTP client against the fake API server: answer bodies are bounded, connections are kept,
// opened ahead and kept ready, multipart bodies are sent without copies (also again on a fresh
// connection), and a request can be stopped.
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

namespace {

// A form with a text part and a file part as the speech-to-text client sends it.
http::Request form(const FakeApiServer& server, const std::string& wav, bool borrowed) {
  http::Multipart mp;
  mp.parts.push_back(http::Part::text("model", "voxtral-mini-latest"));
  mp.parts.push_back(borrowed ? http::Part::borrowed_file("file", wav, "audio.wav", "audio/wav")
                              : http::Part::file("file", wav, "audio.wav", "audio/wav"));
  mp.parts.push_back(http::Part::text("context_bias", "Kestavion"));
  return {.method = http::Method::Post, .url = server.base_url() + "/proxy/audio/transcriptions", .body = std::move(mp)};
}

// The body with its boundary (chosen anew for every request) replaced by a fixed text.
std::string with_fixed_boundary(const kestavion_testing::RecordedRequest& r) {
  const std::string type = r.header("Content-Type").value_or("");
  const std::string boundary = type.substr(type.find("boundary=") + 9);
  std::string body = r.body;
  for (auto at = body.find(boundary); at != std::string::npos; at = body.find(boundary, at)) {
    body.replace(at, boundary.size(), "BOUNDARY");
  }
  return body;
}

}  // namespace

// A borrowed part sends exactly the bytes an owned one does; when the server drops a kept
// connection without an answer, the request goes again on a fresh connection and its body is sent
// whole once more, from the start.
TEST(HttpMultipart, BorrowedPartsSendTheSameBytesAlsoAfterTheServerDroppedTheConnection) {
  FakeApiServer server;
  const std::string path = std::string(FakeApiServer::kTranscriptions);
  std::string wav(200'000, '\0');
  for (std::size_t i = 0; i < wav.size(); ++i) wav[i] = static_cast<char>(i * 7 % 251);
  auto c = client();
  auto owned = c.send(form(server, wav, false));
  ASSERT_TRUE(owned) << owned.error().display();

  // The kept connection is closed by the server when the request arrives on it.
  server.script("POST", path, {Reply::close_connection()});
  auto borrowed = c.send(form(server, wav, true));
  ASSERT_TRUE(borrowed) << borrowed.error().display();
  EXPECT_EQ(borrowed->status, 200);
  EXPECT_EQ(server.connections(), 2u);

  const auto reqs = server.requests_to(path);
  ASSERT_EQ(reqs.size(), 3u);  // the owned one, the dropped one, the one sent again
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Content-Length"), std::to_string(reqs[0].body.size()));
    EXPECT_EQ(with_fixed_boundary(r), with_fixed_boundary(reqs[0]));
    ASSERT_EQ(r.parts.size(), 3u);
    EXPECT_EQ(r.parts[1].data, wav);
  }
}

// keep_warm sends its request when no live connection is kept, and again once the server has
// closed the one it kept (the fake closes idle connections after a second), but not more often
// than every kKeepWarmInterval; the request after it goes over the kept connection.
TEST(HttpKeepWarm, KeepsAConnectionReadyAndOpensItAgainAfterTheServerClosedIt) {
  FakeApiServer server;
  server.set_default("GET", "/status", Reply::json({{"ok", true}}));
  auto c = client();
  auto warm = c.keep_warm({.url = server.base_url() + "/status"});
  ASSERT_TRUE(warm.active());
  ASSERT_TRUE(server.wait_for("/status", 1, 5s));
  ASSERT_TRUE(eventually([&] { return server.count("/status") == 2; }, 10s));
  ASSERT_TRUE(eventually([&] { return c.keeps_connection(server.base_url()); }));  // answered
  const auto first = server.requests_to("/status");
  EXPECT_EQ(server.connections(), 2u);

  warm.stop();
  auto r = c.send(post(server));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(server.count("/status"), 2u);
  EXPECT_EQ(first[0].method, "GET");
  EXPECT_EQ(first[0].headers, first[1].headers);
}

TEST(HttpKeepWarm, RequestWaitsForTheWarmRequestConnectingButNotForASlowAnswer) {
  FakeApiServer server;
  auto c = client();
  // Answered at once: the request after it finds its connection.
  server.set_default("GET", "/status", Reply::json({}));
  {
    auto warm = c.keep_warm({.url = server.base_url() + "/status"});
    ASSERT_TRUE(c.send(post(server)));
  }
  EXPECT_EQ(server.count("/status"), 1u);
  EXPECT_EQ(server.connections(), 1u);

  // A warm request whose answer is slow does not hold up the request: it opens its own connection.
  FakeApiServer slow;
  slow.set_default("GET", "/status", Reply::json({}).after(3s));
  auto other = client();
  auto warm = other.keep_warm({.url = slow.base_url() + "/status"});
  ASSERT_TRUE(slow.wait_for("/status", 1, 5s));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(other.send(post(slow)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(slow.connections(), 2u);
}

// A warm request without an answer (the server restarting) is tried again while the key is held;
// a server that answers but keeps no connection ends the keeping after its one request.
TEST(HttpKeepWarm, NoAnswerIsTriedAgainAndAServerKeepingNoConnectionEndsIt) {
  const int port = kestavion_testing::closed_port();
  auto c = client();
  EXPECT_FALSE(c.keep_warm({.url = "file:///etc/passwd"}).active());
  auto warm = c.keep_warm({.url = "http://127.0.0.1:" + std::to_string(port) + "/status"});
  EXPECT_TRUE(warm.active());
  {
    FakeApiServer up({.port = port});
    up.set_default("GET", "/status", Reply::json({}));
    ASSERT_TRUE(up.wait_for("/status", 1, 10s));
    ASSERT_TRUE(eventually([&] { return c.keeps_connection(up.base_url()); }));
    ASSERT_TRUE(c.send(post(up)));
    EXPECT_EQ(up.connections(), 1u);
  }
  warm.stop();

  FakeApiServer closing;
  Reply once = Reply::json({});
  once.headers.push_back({"Connection", "close"});
  closing.set_default("GET", "/status", once);
  auto other = client();
  auto kept = other.keep_warm({.url = closing.base_url() + "/status"});
  ASSERT_TRUE(closing.wait_for("/status", 1, 5s));
  ASSERT_TRUE(eventually([&] { return !other.keeps_connection(closing.base_url()); }));
  // Long enough for two more rounds, were there any.
  EXPECT_FALSE(closing.wait_for("/status", 2, 2 * http::Client::kKeepWarmInterval + 1s));
  EXPECT_TRUE(kept.active());  // the handle is still held; the thread has ended

  EXPECT_TRUE(http::same_origin("http://127.0.0.1:80/a", "HTTP://127.0.0.1/b?c"));
  EXPECT_FALSE(http::same_origin("http://127.0.0.1/a", "https://127.0.0.1/a"));
  EXPECT_FALSE(http::same_origin("http://127.0.0.1:81/a", "http://127.0.0.1/a"));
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
