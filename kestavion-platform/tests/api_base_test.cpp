/*
 * Checks which API addresses are accepted and how the address is chosen from the environment. A
 * table runs refusal over accepted and refused URLs; then api_base_from_env is called with the
 * variable unset, blank, valid and refused. ScopedEnv limits each setting to its block, so the
 * cases do not affect one another.
 */
#include "kestavion_platform/api_base.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_platform/env.hpp"

#include <gtest/gtest.h>

namespace api_base = kestavion_platform::api_base;
namespace klog = kestavion_base::log;
using kestavion_platform::env::ScopedEnv;

TEST(ApiBase, HttpsAnywherePlainHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://api.example.org", true},
      {"HTTPS://api.example.org:8443/base/", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost", true},
      {"HTTP://LocalHost:1/x", true},
      {"http://[::1]:9000/", true},
      {"http://user@127.0.0.1:1", true},
      // Plain http to anything else would carry the account key in the clear.
      {"http://api.example.org", false},
      {"http://127.0.0.2", false},
      {"http://localhost.example.org", false},
      {"http://127.0.0.1.example.org", false},
      {"http://127.0.0.1@evil.example.org", false},
      {"http://[::2]", false},
      // Not an address of the kinds the client accepts.
      {"ftp://127.0.0.1", false},
      {"127.0.0.1:8080", false},
      {" http://127.0.0.1", false},
      {"https://", false},
      {"http://[::1", false},
  };
  // refusal returns a reason or nothing, so an empty result means accepted. The URL is printed to
  // identify the failing row.
  for (const auto& c : cases) EXPECT_EQ(!api_base::refusal(c.url).has_value(), c.accepted) << c.url;
}

TEST(ApiBase, EnvironmentOverrideOrBuiltInWithAWarning) {
  constexpr std::string_view builtin = "https://builtin.example";
  {
    ScopedEnv env({{"KESTAVION_API_URL", std::nullopt}});
    EXPECT_EQ(api_base::api_base_from_env(builtin, "t"), builtin);
  }
  {
    // A value of blanks only counts as unset.
    ScopedEnv env({{"KESTAVION_API_URL", "  "}});
    EXPECT_EQ(api_base::api_base_from_env(builtin, "t"), builtin);
  }
  {
    ScopedEnv env({{"KESTAVION_API_URL", "http://127.0.0.1:4000/"}});
    // The override comes back unchanged, trailing slash included.
    EXPECT_EQ(api_base::api_base_from_env(builtin, "t"), "http://127.0.0.1:4000/");
  }
  ScopedEnv env({{"KESTAVION_API_URL", "http://api.example.org"}});
  klog::ScopedCapture logs;
  EXPECT_EQ(api_base::api_base_from_env(builtin, "kestavion_persona::bootstrap"), builtin);
  // Has to be an ASSERT: records()[0] below needs at least one captured record.
  ASSERT_TRUE(logs.contains(klog::Level::Warn, "KESTAVION_API_URL ignored, using the built-in API address",
                            "kestavion_persona::bootstrap"));
  EXPECT_EQ(logs.records()[0].field("reason"),
            "plain http is only allowed for loopback hosts (127.0.0.1, ::1, localhost)");
}
