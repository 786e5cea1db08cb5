/*
 * Chooses the address requests go to, with an environment override ahead of the built-in one, and
 * supplies the version header for the HTTP client.
 */
#include "kestavion_llm_mistral/proxy.hpp"

#include "kestavion_platform/env.hpp"

namespace kestavion_llm_mistral {

std::string builtin_api_base_url() { return KESTAVION_API_BASE_URL; }

std::string proxy_base_url() {
  if (auto v = kestavion_platform::env::override_value("KESTAVION_PROXY_URL")) return *v;
  return builtin_api_base_url() + "/proxy";
}

kestavion_base::http::Headers default_headers() { return {{"X-Kestavion-Version", std::string(APP_VERSION)}}; }

}  // namespace kestavion_llm_mistral
