/*
 * A blocking round trip for test code. `call` builds the request from whichever optional parts are
 * given, sends it through a client made for that one call, and folds the outcome into a `Call`, so
 * a test can compare status or body in a single expression.
 */
#pragma once
// One request to a fake server, as its tests send them: status and JSON body of the answer.
#include "kestavion_base/http.hpp"
#include "kestavion_testing/fake_api_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace fake_call {

struct Call {
  int status;
  nlohmann::ordered_json body;
};

inline Call call(const kestavion_testing::FakeApiServer& server, kestavion_base::http::Method method,
                 const std::string& path, std::optional<std::string> key,
                 std::optional<nlohmann::ordered_json> body = std::nullopt,
                 std::optional<std::string> if_none_match = std::nullopt) {
  namespace http = kestavion_base::http;
  http::Request req{.method = method, .url = server.base_url() + path};
  if (key) req.headers.push_back({"Authorization", "Bearer " + *key});
  if (if_none_match) req.headers.push_back({"If-None-Match", *if_none_match});
  if (body) req.body = http::JsonBody{body->dump()};
  auto res = http::Client::build({.timeout = std::chrono::seconds(5)})->send(req);
  EXPECT_TRUE(res);
  // The check above has already recorded the failure without stopping the test, so the caller gets
  // status 0 and a null body.
  if (!res) return {0, nullptr};
  // An empty body is parsed as null, and with exceptions off, text that is not JSON gives a
  // discarded value instead of a throw.
  return {res->status, nlohmann::ordered_json::parse(res->body.empty() ? "null" : res->body, nullptr, false)};
}

}  // namespace fake_call
