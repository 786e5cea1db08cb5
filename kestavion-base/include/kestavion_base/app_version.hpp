#pragma once
// The application version, sent to the API server with the proxy and persona requests.
#include <string_view>

namespace kestavion_base {

inline constexpr std::string_view APP_VERSION = "0.7.2";

}  // namespace kestavion_base
