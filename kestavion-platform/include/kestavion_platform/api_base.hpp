#pragma once
// The address of the service's API server: the built-in one, or KESTAVION_API_URL (tests and local
// trials point the program at a fake server with it). The account key travels with the requests,
// so an address from the environment must use https, except plain http to a loopback host.
//
//   const std::string base = kestavion_platform::api_base::api_base_from_env(builtin, "kestavion_persona::bootstrap");
#include <optional>
#include <string>
#include <string_view>

namespace kestavion_platform::api_base {

// Why `url` cannot serve as the API address, or nullopt when it can: "https://<host>..." with a
// host, or "http://" to 127.0.0.1, [::1] or localhost (scheme and host compared ignoring case).
std::optional<std::string> refusal(std::string_view url);

// KESTAVION_API_URL when it is set, valid UTF-8, not blank and acceptable (returned exactly as
// set); otherwise `builtin`. A value that is refused is logged at WARN under `log_target` with
// the reason.
std::string api_base_from_env(std::string_view builtin, std::string_view log_target);

}  // namespace kestavion_platform::api_base
