/*
 * Chooses the API address: the KESTAVION_API_URL override when it passes the check in refusal(),
 * otherwise the built-in one; a refused override is logged with its reason. refusal() cuts the
 * host out of the address and returns why it is not accepted, so nullopt means accepted. With
 * https any non-empty host will do, with plain http just a loopback one.
 */
#include "kestavion_platform/api_base.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"
#include "kestavion_platform/env.hpp"

namespace kestavion_platform::api_base {

std::optional<std::string> refusal(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return "not an http or https address";
  const std::string scheme = kestavion_base::utf::ascii_lower(url.substr(0, sep));
  if (scheme != "https" && scheme != "http") return "not an http or https address";
  std::string_view authority = url.substr(sep + 3);
  // Cut first, so that an '@' or ':' in the path is not taken for part of the host: localhost/a@b
  // has the host localhost, not b.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The host follows any user information.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return "malformed host";
    // The brackets keep an IPv6 address's own colons apart from the one before a port.
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return "no host";
  if (scheme == "https") return std::nullopt;
  const std::string h = kestavion_base::utf::ascii_lower(host);
  if (h == "127.0.0.1" || h == "::1" || h == "localhost") return std::nullopt;
  return "plain http is only allowed for loopback hosts (127.0.0.1, ::1, localhost)";
}

std::string api_base_from_env(std::string_view builtin, std::string_view log_target) {
  auto value = env::override_value("KESTAVION_API_URL");
  if (!value) return std::string(builtin);
  if (auto why = refusal(*value)) {
    kestavion_base::log::warn(log_target, "KESTAVION_API_URL ignored, using the built-in API address",
                              {{"value", *value}, {"reason", *why}});
    return std::string(builtin);
  }
  return std::move(*value);
}

}  // namespace kestavion_platform::api_base
