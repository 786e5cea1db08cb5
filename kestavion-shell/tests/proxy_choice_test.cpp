// The web views' proxy settings taken from the environment: the loopback hosts are always excluded.
#include "proxy_choice.hpp"

#include <gtest/gtest.h>

#include <map>

using kestavion_shell::gtk::proxy_choice;
using kestavion_shell::gtk::ProxyChoice;
using Mode = ProxyChoice::Mode;
using Env = std::map<std::string, std::string>;

namespace {

ProxyChoice choose(const Env& env) {
  return proxy_choice([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  });
}

const std::vector<std::string> kLoopback{"localhost", "127.0.0.0/8", "::1"};

}  // namespace

TEST(ProxyChoice, EnvironmentProxyNeverServesTheLoopbackHosts) {
  using Schemes = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    Env env;
    Mode mode;
    std::string default_proxy;
    Schemes schemes;
    std::vector<std::string> extra_ignored;  // after the loopback hosts
  } cases[] = {
      // No proxy in the environment: the system's settings.
      {"none", {}, Mode::System, "", {}, {}},
      {"blank", {{"http_proxy", "  "}, {"no_proxy", "example.org"}}, Mode::System, "", {}, {}},
      // The environment's proxies, loopback excluded even without no_proxy.
      {"http and https",
       {{"http_proxy", "http://proxy:3128"}, {"https_proxy", "http://proxy:3129"}},
       Mode::Custom, "", {{"http", "http://proxy:3128"}, {"https", "http://proxy:3129"}}, {}},
      {"upper case, lower case first",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:2"}},
       Mode::Custom, "", {{"http", "http://upper:2"}, {"https", "http://lower:1"}}, {}},
      {"all_proxy", {{"all_proxy", "socks5://proxy:1080"}}, Mode::Custom, "socks5://proxy:1080", {}, {}},
      // no_proxy's hosts are added to the loopback ones, once each.
      {"no_proxy",
       {{"https_proxy", "http://proxy:3128"}, {"no_proxy", " .intern.example, 10.0.0.0/8,,localhost ,host:8080"}},
       Mode::Custom, "", {{"https", "http://proxy:3128"}}, {".intern.example", "10.0.0.0/8", "host:8080"}},
      // "*": no proxy for anything.
      {"no_proxy everything", {{"http_proxy", "http://proxy:3128"}, {"NO_PROXY", "*"}}, Mode::None, "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = choose(c.env);
    EXPECT_EQ(got.mode, c.mode);
    EXPECT_EQ(got.default_proxy, c.default_proxy);
    EXPECT_EQ(got.schemes, c.schemes);
    if (c.mode == Mode::Custom) {
      auto ignored = kLoopback;
      ignored.insert(ignored.end(), c.extra_ignored.begin(), c.extra_ignored.end());
      EXPECT_EQ(got.ignore_hosts, ignored);
    } else {
      EXPECT_TRUE(got.ignore_hosts.empty());
    }
  }
}
