// The persona endpoint of the fake API server, through the program's own HTTP client.
#include "kestavion_testing/fake_personas.hpp"

#include "kestavion_base/http.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace http = kestavion_base::http;
using namespace kestavion_testing;
using namespace std::chrono_literals;

namespace {

// Without an etag the request is unconditional. Each call builds its own client, so a test can
// shorten the timeout for a single request.
std::expected<http::Response, http::HttpError> get(const FakeApiServer& server, std::optional<std::string> etag,
                                                   std::chrono::milliseconds timeout = 5s) {
  auto client = http::Client::build({.timeout = timeout});
  http::Request req{.method = http::Method::Get, .url = server.base_url() + std::string(kPersonasPath)};
  if (etag) req.headers.push_back({"If-None-Match", *etag});
  return client->send(req);
}

}  // namespace

TEST(FakePersonas, ServesTheCatalogWithEtagRevalidation) {
  FakeApiServer server;
  // Every server serves the default catalog.
  auto first = get(server, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  const auto body = nlohmann::ordered_json::parse(first->body);
  EXPECT_EQ(body["etag"], default_persona_catalog().etag);
  EXPECT_EQ(body["personas"].size(), 2u);
  EXPECT_EQ(body["personas"][0]["config"]["persona"]["id"], "standard");

  auto same = get(server, default_persona_catalog().etag);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
  EXPECT_EQ(same->body, "");

  // The handle is kept because the catalog is swapped once more below. The default catalog's tag
  // no longer matches v2, so the full new list comes back instead of a 304.
  auto catalog = serve_personas(server, {"v2", nlohmann::ordered_json::array()});
  auto old_tag = get(server, default_persona_catalog().etag);
  ASSERT_TRUE(old_tag);
  EXPECT_EQ(old_tag->body, R"({"etag":"v2","personas":[]})");
  catalog.set({"v3", nlohmann::ordered_json::array({persona_entry("x", {{"a", 1}})})});
  EXPECT_EQ(get(server, "v2")->body, R"({"etag":"v3","personas":[{"slug":"x","config":{"a":1}}]})");

  // Scripted answers come first; reset brings the default catalog back.
  server.script("GET", kPersonasPath, {Reply::text(503, "wartung")});
  // A scripted reply is used up by one request: this one takes the 503, and the next, with the
  // same tag, reaches the catalog, still at v3, and gets 304.
  EXPECT_EQ(get(server, "v3")->status, 503);
  EXPECT_EQ(get(server, "v3")->status, 304);
  server.reset();
  // The default tag matches again, so reset has dropped v3 as well.
  EXPECT_EQ(get(server, default_persona_catalog().etag)->status, 304);
}

TEST(FakePersonas, SlowBodyArrivesWholeOrRunsIntoTheTimeout) {
  FakeApiServer server;
  // The two replies are taken in order, one for each request below, so the first must be fetched
  // before the one meant to time out.
  server.script("GET", kPersonasPath,
                {persona_list_reply("slow", nlohmann::ordered_json::array()).trickle(5ms, 4),
                 persona_list_reply("slow", nlohmann::ordered_json::array()).trickle(200ms, 1)});
  auto whole = get(server, std::nullopt);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, R"({"etag":"slow","personas":[]})");
  EXPECT_FALSE(whole->body_error);

  auto cut = get(server, std::nullopt, 1s);
  ASSERT_TRUE(cut);  // the head arrived
  EXPECT_EQ(cut->status, 200);
  // A timeout in mid-body does not turn the result into an error: the response still comes back
  // with its status and the bytes received so far, and `body_error` tells that it is incomplete.
  EXPECT_TRUE(cut->body_error);
  // The whole body is 29 bytes, so fewer than 20 shows that a part is missing.
  EXPECT_LT(cut->body.size(), 20u);
}
