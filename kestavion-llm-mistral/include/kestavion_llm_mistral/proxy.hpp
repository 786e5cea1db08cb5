#pragma once
// Where the speech-to-text and chat requests go, and the headers every proxy request carries.
#include "kestavion_base/app_version.hpp"
#include "kestavion_base/http.hpp"

#include <string>
#include <string_view>

namespace kestavion_llm_mistral {

// The application version sent to the proxy and the persona server.
inline constexpr std::string_view APP_VERSION = kestavion_base::APP_VERSION;

// The API server's address built into the program.
std::string builtin_api_base_url();

// KESTAVION_PROXY_URL when it is set, valid UTF-8 and not blank (returned exactly as set, not
// trimmed); otherwise the built-in API server address followed by "/proxy".
std::string proxy_base_url();

// {"X-Kestavion-Version": APP_VERSION}
kestavion_base::http::Headers default_headers();

}  // namespace kestavion_llm_mistral
