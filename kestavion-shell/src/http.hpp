#pragma once
// What the server answers to a plain HTTP request: the embedded assets by exact path, pages with
// their completed content policy, and the security headers on every answer.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestavion_shell/app_context.hpp"

namespace kestavion_shell::detail {

inline constexpr std::string_view kBridgePath = "/__kv/bridge";

struct HttpAnswer {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the security headers
};

// The headers every answer carries.
std::span<const std::pair<std::string_view, std::string_view>> security_headers();

std::string_view mime_type(std::string_view path);

// RFC 7932 decoding with an upper bound on the result.
std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t max_size);

std::string base64(std::span<const std::uint8_t> bytes);
std::string hex(std::span<const std::uint8_t> bytes);

class AssetServer {
 public:
  AssetServer(const AppContext& context, std::string bridge_origin);

  // The path without its query string, matched byte for byte; anything else is 404.
  HttpAnswer get(std::string_view path) const;
  bool has(std::string_view path) const;

 private:
  const EmbeddedAsset* find(std::string_view path) const;

  const AppContext& context_;
  std::string bridge_origin_;
};

// A plain-text answer for refusals.
HttpAnswer refusal(unsigned status, std::string_view text);

}  // namespace kestavion_shell::detail
