/*
 * Turns the proxy variables, read through the caller's lookup, into one of three answers: the
 * system's settings, no proxy, or a custom set. The three proxy variables come first; if all are
 * unset, the default choice goes back at once and no_proxy is not read. Otherwise the exclusions
 * start with the loopback hosts and no_proxy adds its own.
 */
#include "proxy_choice.hpp"

#include <algorithm>
#include <cctype>

namespace kestavion_shell::gtk {

namespace {

std::string trimmed(std::string_view s) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The lower-case variable, else the upper-case one; blank counts as unset.
std::string variable(const std::function<std::optional<std::string>(const char*)>& env, const char* lower,
                     const char* upper) {
  for (const char* name : {lower, upper}) {
    if (auto v = env(name)) {
      auto t = trimmed(*v);
      if (!t.empty()) return t;
    }
  }
  return {};
}

}  // namespace

const std::vector<std::string>& loopback_hosts() {
  static const std::vector<std::string> hosts{"localhost", "127.0.0.0/8", "::1"};
  return hosts;
}

ProxyChoice proxy_choice(const std::function<std::optional<std::string>(const char* name)>& env) {
  ProxyChoice c;
  const auto http = variable(env, "http_proxy", "HTTP_PROXY");
  const auto https = variable(env, "https_proxy", "HTTPS_PROXY");
  c.default_proxy = variable(env, "all_proxy", "ALL_PROXY");
  if (http.empty() && https.empty() && c.default_proxy.empty()) return c;  // the system's settings

  c.ignore_hosts = loopback_hosts();
  const auto no_proxy = variable(env, "no_proxy", "NO_PROXY");
  std::size_t at = 0;
  // With "a,b" the ends are 1 and 3 (no further comma, so the size), and the next start, 4, ends
  // the loop. An empty list gives one empty entry, which is skipped.
  while (at <= no_proxy.size()) {
    const auto end = std::min(no_proxy.find(',', at), no_proxy.size());
    const auto entry = trimmed(std::string_view(no_proxy).substr(at, end - at));
    at = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") {
      // Starting afresh drops the default proxy and exclusions gathered so far.
      c = ProxyChoice{};
      c.mode = ProxyChoice::Mode::None;
      return c;
    }
    // Exact text comparison: a listed "localhost" is not added twice.
    if (std::find(c.ignore_hosts.begin(), c.ignore_hosts.end(), entry) == c.ignore_hosts.end()) {
      c.ignore_hosts.push_back(entry);
    }
  }
  c.mode = ProxyChoice::Mode::Custom;
  if (!http.empty()) c.schemes.emplace_back("http", http);
  if (!https.empty()) c.schemes.emplace_back("https", https);
  return c;
}

}  // namespace kestavion_shell::gtk
