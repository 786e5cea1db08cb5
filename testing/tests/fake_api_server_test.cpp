// The fake API server, exercised through the program's own HTTP client.
#include "kestavion_testing/fake_api_server.hpp"

#include "kestavion_base/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace http = kestavion_base::http;
using kestavion_testing::FakeApiServer;
using kestavion_testing::Reply;
using namespace std::chrono_literals;

namespace {

// The timeout can be chosen so that a test can give up before a delayed reply arrives.
http::Client client(std::chrono::milliseconds timeout = 5s) {
  auto c = http::Client::build({.timeout = timeout});
  EXPECT_TRUE(c);
  return *c;
}

http::Request post_json(std::string url, std::string body) {
  return {.method = http::Method::Post, .url = std::move(url), .body = http::JsonBody{std::move(body)}};
}

}  // namespace

// Sends a transcription request like the program's and checks that the recording keeps each part,
// its order and the exact bytes.
TEST(FakeApiServer, RecordsMultipartPartsInBodyOrderWithTheRawBody) {
  FakeApiServer server;
  // The length is given because the literal holds NUL bytes; without it the string would end after
  // "RIFF", 4 bytes instead of 8.
  const std::string wav("RIFF\0\0\xff\x01", 8);  // binary, with a NUL and high bytes
  http::Request req{.method = http::Method::Post, .url = server.proxy_url() + "/audio/transcriptions"};
  req.headers.push_back({"Authorization", "Bearer k"});
  // Two parts share the name context_bias, with "b" before "a", so a recording that sorted parts
  // or kept one per name would fail below.
  req.body = http::Multipart{{http::Part::text("model", "m"), http::Part::file("file", wav, "audio.wav", "audio/wav"),
                              http::Part::text("context_bias", "b"), http::Part::text("context_bias", "a")}};
  auto res = client().send(req);
  ASSERT_TRUE(res) << res.error().display();
  EXPECT_EQ(res->status, 200);
  // Nothing was scripted, so this is the server's default transcription.
  EXPECT_EQ(res->body, R"({"text":"Hallo Welt","language":"de"})");

  const auto recorded = server.requests_to(FakeApiServer::kTranscriptions);
  ASSERT_EQ(recorded.size(), 1u);
  const auto& r = recorded[0];
  EXPECT_EQ(r.method, "POST");
  // Sent as "Authorization" and looked up in lower case: header names match regardless of case.
  EXPECT_EQ(r.header("authorization"), "Bearer k");
  ASSERT_TRUE(r.multipart);
  EXPECT_TRUE(r.header("Content-Type")->starts_with("multipart/form-data; boundary="));
  ASSERT_EQ(r.parts.size(), 4u);
  EXPECT_EQ(r.parts[0].name, "model");
  EXPECT_EQ(r.parts[0].data, "m");
  // The missing filename is what tells a text field from a file part.
  EXPECT_FALSE(r.parts[0].filename);
  EXPECT_EQ(r.parts[1].name, "file");
  EXPECT_EQ(r.parts[1].filename, "audio.wav");
  EXPECT_EQ(r.parts[1].content_type, "audio/wav");
  EXPECT_EQ(r.parts[1].data, wav);
  EXPECT_EQ(r.parts[2].data, "b");
  EXPECT_EQ(r.parts[3].data, "a");
  // The raw body holds the parts in the same order.
  EXPECT_LT(r.body.find("name=\"model\""), r.body.find("name=\"file\""));
  EXPECT_NE(r.body.find(wav), std::string::npos);
}

TEST(FakeApiServer, SequencesThenDefaultAndUnknownPaths) {
  FakeApiServer server;
  // Replies are used up in order, one per request. The first three requests get 429, 200 with
  // broken JSON and 204, and the fourth falls back to the default answer.
  server.script("POST", FakeApiServer::kChatCompletions,
                {Reply::text(429, "slow down"), Reply::malformed_json(), Reply::status_only(204)});
  const auto url = server.proxy_url() + "/chat/completions";
  auto c = client();
  auto r1 = c.send(post_json(url, "{}"));
  auto r2 = c.send(post_json(url, "{}"));
  auto r3 = c.send(post_json(url, "{}"));
  auto r4 = c.send(post_json(url, R"({"model":"x","stream":false})"));
  ASSERT_TRUE(r1 && r2 && r3 && r4);
  EXPECT_EQ(r1->status, 429);
  EXPECT_EQ(r1->body, "slow down");
  EXPECT_EQ(r2->status, 200);
  // With exceptions turned off, parse returns a discarded value for broken JSON and does not
  // throw.
  EXPECT_TRUE(nlohmann::json::parse(r2->body, nullptr, false).is_discarded());
  EXPECT_EQ(r3->status, 204);
  EXPECT_EQ(r4->status, 200);
  EXPECT_EQ(nlohmann::json::parse(r4->body)["choices"][0]["message"]["content"], "Hallo Welt.");
  EXPECT_EQ(server.requests_to(FakeApiServer::kChatCompletions)[3].json()->begin().key(), "model");

  auto missing = c.send({.url = server.base_url() + "/no/such/endpoint?x=1"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // A request to an unknown path is recorded too, with its query kept apart from the path and
  // without the question mark.
  EXPECT_EQ(server.requests().back().query, "x=1");

  server.set_handler("GET", "/api/v1/personas", [](const kestavion_testing::RecordedRequest& r) {
    // A handler works out its answer from the request, unlike a script. The quotes belong to the
    // header's value, so the comparison includes them.
    return r.header("If-None-Match") == "\"e1\"" ? Reply::status_only(304) : Reply::json({{"etag", "e1"}});
  });
  http::Request cond{.url = server.base_url() + "/api/v1/personas", .headers = {{"If-None-Match", "\"e1\""}}};
  EXPECT_EQ(c.send(cond)->status, 304);
}

TEST(FakeApiServer, DroppedConnectionAndDelayGiveNoResponseErrors) {
  FakeApiServer server;
  // The first request has its connection closed without an answer, the second is answered only
  // after 2 seconds.
  server.script("POST", FakeApiServer::kUsageRecord, {Reply::close_connection(), Reply::json({}).after(2s)});
  const auto url = server.base_url() + "/usage/record";
  auto dropped = client().send(post_json(url, "{}"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, http::HttpError::Kind::Reset) << dropped.error().display();
  // 300 ms is far below the 2 second delay, so the client gives up first and reports a timeout,
  // not a reset.
  auto late = client(300ms).send(post_json(url, "{}"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, http::HttpError::Kind::Timeout);
  // Both requests count although neither got an answer in time: recording does not depend on a
  // delivered reply.
  EXPECT_TRUE(server.wait_for(FakeApiServer::kUsageRecord, 2, 1s));
  // The server still answers afterwards.
  auto ok = client().send(post_json(url, "{}"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(FakeApiServer, ControlEndpointsScriptAndListRequests) {
  FakeApiServer server({.control = true});
  auto c = client();
  // Queues a reply over HTTP, which gives a test in another process the same means as script().
  auto s = c.send(post_json(server.base_url() + "/__fake/script",
                            R"({"method":"POST","path":"/usage/record","replies":[{"status":401,"body":"no"}]})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 200);
  EXPECT_EQ(c.send(post_json(server.base_url() + "/usage/record", R"({"seconds":3})"))->status, 401);
  auto list = c.send({.url = server.base_url() + "/__fake/requests"});
  ASSERT_TRUE(list);
  const auto j = nlohmann::json::parse(list->body);
  ASSERT_EQ(j.size(), 1u);  // control requests are not recorded
  EXPECT_EQ(j[0]["path"], "/usage/record");
  EXPECT_EQ(j[0]["body"], R"({"seconds":3})");
  // This script has no method and a number in place of a reply object, and is refused with 400.
  EXPECT_EQ(c.send(post_json(server.base_url() + "/__fake/script", R"({"path":"/x","replies":[1]})"))->status, 400);
  EXPECT_EQ(c.send(post_json(server.base_url() + "/__fake/reset", "{}"))->status, 200);
  // The reset also clears the recorded requests.
  EXPECT_EQ(server.requests().size(), 0u);
}

// Packages from scripts: Base64 bodies, chunked and short ones, and redirects.
TEST(FakeApiServer, ControlScriptsPackageAnswers) {
  FakeApiServer server({.control = true});
  auto c = client();
  const auto script = [&](const char* reply) {
    const auto r = c.send(post_json(server.base_url() + "/__fake/script",
                                    std::string(R"({"method":"GET","path":"/pkg","replies":[)") + reply + "]}"));
    // ASSERT returns from the enclosing function, here the lambda, which therefore must return
    // nothing.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << reply;
  };
  // The body is 5 bytes long, so chunks of 2 arrive as 2, 2 and 1, with a 5 ms delay set between
  // them. Chunked answers carry no Content-Length, as checked below.
  script(R"({"body_base64":"TVoAAf8=","chunked":true,"chunk_delay_ms":5,"chunk_bytes":2})");
  auto chunked = c.send({.url = server.base_url() + "/pkg"});
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, std::string("MZ\0\x01\xff", 5));
  EXPECT_FALSE(chunked->header("Content-Length"));
  EXPECT_EQ(chunked->header("Content-Type"), "application/octet-stream");

  // Announces 3 + 10 = 13 bytes but sends 3. The client still hands over status and headers, and
  // marks the broken body in body_error.
  script(R"({"body":"abc","short_by":10})");
  auto cut = c.send({.url = server.base_url() + "/pkg"});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->header("Content-Length"), "13");
  EXPECT_TRUE(cut->body_error);

  // The client returns the redirect itself and does not follow it, so the caller sees the 307 and
  // its Location.
  script(R"({"status":307,"headers":{"Location":"/elsewhere"}})");
  auto moved = c.send({.url = server.base_url() + "/pkg"});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 307);
  EXPECT_EQ(moved->header("Location"), "/elsewhere");

  // Bad Base64 is refused when the script is posted, not later when /pkg is fetched.
  EXPECT_EQ(c.send(post_json(server.base_url() + "/__fake/script",
                             R"({"method":"GET","path":"/pkg","replies":[{"body_base64":"!!"}]})"))->status, 400);
}

TEST(FakeApiServer, ServesParallelRequests) {
  FakeApiServer server;
  // Holding each answer for 200 ms makes the four requests overlap at the server.
  server.set_default("POST", FakeApiServer::kChatCompletions, FakeApiServer::chat_completion("x").after(200ms));
  const auto url = server.proxy_url() + "/chat/completions";
  const auto c = client();
  std::vector<std::future<int>> results;
  for (int i = 0; i < 4; ++i) {
    // The async policy gives each request a thread of its own, all sharing one const client. A
    // failed request becomes -1, so the checks stay on the test's thread; the captured references
    // hold because get() waits for each task below.
    results.push_back(std::async(std::launch::async, [&] {
      auto r = c.send(post_json(url, "{}"));
      return r ? r->status : -1;
    }));
  }
  for (auto& f : results) EXPECT_EQ(f.get(), 200);
}

// Starts from one well-formed body, then breaks one thing at a time: no closing boundary, no
// boundary in the content type, and a part without a name.
TEST(ParseMultipart, RefusesMalformedBodies) {
  const std::string ct = "multipart/form-data; boundary=XY";
  EXPECT_TRUE(kestavion_testing::parse_multipart(ct, "--XY\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XY--\r\n"));
  EXPECT_FALSE(kestavion_testing::parse_multipart(ct, "--XY\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1"));
  EXPECT_FALSE(kestavion_testing::parse_multipart("multipart/form-data", "--XY--"));
  EXPECT_FALSE(kestavion_testing::parse_multipart(ct, "--XY\r\nContent-Disposition: form-data\r\n\r\n1\r\n--XY--"));
}
