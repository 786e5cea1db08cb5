#pragma once
// Which proxy the web views use. The pages and the bridge live on the loopback address: a request
// for them must never leave through a proxy (the proxy would serve the program's pages in its
// place and see the windows' secrets). So the user's proxy from the environment (http_proxy,
// https_proxy, all_proxy, no_proxy; lower case before upper case) is set explicitly, with the
// loopback hosts always excluded; the service's addresses still go through it. Without a proxy in
// the environment the system's settings apply, which exclude the loopback hosts themselves.
// Free of GTK, so that it is tested on its own.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestavion_shell::gtk {

struct ProxyChoice {
  enum class Mode { System, None, Custom };
  Mode mode = Mode::System;
  std::string default_proxy;                                // all_proxy ("" : none)
  std::vector<std::pair<std::string, std::string>> schemes;  // {"http", uri}, {"https", uri}
  std::vector<std::string> ignore_hosts;                     // the loopback hosts, then no_proxy's
};

// The hosts that never go through a proxy: "localhost", "127.0.0.0/8", "::1".
const std::vector<std::string>& loopback_hosts();

ProxyChoice proxy_choice(const std::function<std::optional<std::string>(const char* name)>& env);

}  // namespace kestavion_shell::gtk
