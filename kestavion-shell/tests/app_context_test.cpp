/*
 * Checks the start-up record and the small parsers around it. The first two tests build a context
 * from an empty asset set and an API address, one accepted and one refused, and follow that
 * address into the content policy, update endpoint and page values. The others call the origin
 * parser, the version parser and the default icon directly, with tables of good and bad input. The
 * tests share only the empty asset set, so they can run in any order.
 */
#include "kestavion_shell/app_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kestavion_shell;

namespace {
const EmbeddedAssetSet kNoAssets{};
}

// The record as start-up hands it to the shell.
TEST(AppContext, IdentityWindowPolicyAndServices) {
  auto ctx = run_app_context_builder(kNoAssets, "http://127.0.0.1:8787/api");
  // ASSERT, not EXPECT: the lines below dereference the result, which is undefined if the build
  // failed.
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->product_name, "Kestavion");
  EXPECT_EQ(ctx->version, "0.7.2");
  EXPECT_EQ(ctx->identifier, "de.tuvamo.kestavion");

  ASSERT_EQ(ctx->windows.size(), 1u);
  const auto& main = ctx->windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Kestavion");
  EXPECT_EQ(main.size.width, 920);
  EXPECT_EQ(main.size.height, 640);
  ASSERT_TRUE(main.min_size);
  EXPECT_EQ(main.min_size->width, 800);
  EXPECT_EQ(main.min_size->height, 560);
  EXPECT_FALSE(main.max_size);
  EXPECT_FALSE(main.position);  // centred
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.shadow && main.resizable && main.maximizable && main.minimizable && main.closable);

  // The API origin given at run time is what the pages may reach and where updates come from.
  EXPECT_EQ(ctx->content_policy.text(),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https://www.kestavion.example; "
            "connect-src 'self' http://127.0.0.1:8787 https://portal.kestavion.example; font-src 'self' data:");
  // Built from the origin alone: the "/api" path of the given address is dropped here, whereas the
  // page value checked further down keeps it.
  EXPECT_EQ(ctx->updater.endpoints, (std::vector<std::string>{"http://127.0.0.1:8787/update/windows/latest.json"}));
  EXPECT_EQ(ctx->updater.pubkey, KV_EXPECTED_UPDATER_PUBKEY);  // the build setting
  // An exact count, so adding or removing a permitted command fails here until the number is
  // changed on purpose.
  EXPECT_EQ(ctx->capability.command_count(), 107u);
  EXPECT_EQ(ctx->capability.windows, (std::vector<std::string>{"main", "overlay"}));
  EXPECT_EQ(ctx->opener_scope.allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_EQ(ctx->package.name, "Kestavion");
  EXPECT_EQ(ctx->package.description, "Kestavion - Diktiersoftware für Windows");
  EXPECT_EQ(ctx->package.build_unit, "kestavion-app");
  EXPECT_EQ(ctx->package.version.minor, 7u);

  // The pages learn the same addresses: the API server exactly as given (path and all).
  ASSERT_EQ(ctx->page_values.size(), 3u);
  EXPECT_EQ(ctx->page_values[0].placeholder, "__KV_API_BASE__");
  EXPECT_EQ(ctx->page_values[0].value, "http://127.0.0.1:8787/api");
  EXPECT_EQ(ctx->page_values[1].value, "https://portal.kestavion.example");
  EXPECT_EQ(ctx->page_values[2].value, "https://www.kestavion.example");
}

TEST(AppContext, RefusesAnApiBaseThatIsNotSafe) {
  // Plain http to a host that is not loopback. The whole text is compared, so a change of wording
  // in either the outer or the inner message fails the test.
  auto ctx = run_app_context_builder(kNoAssets, "http://api.example.org");
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error(),
            "generated shell context failed during creation: API server address: 'http://api.example.org' must use "
            "https (plain http only for loopback addresses)");
}

TEST(AppContext, WebOrigins) {
  // Each pair is an address and its expected origin: scheme, lower-case host, and the port unless
  // it is the scheme's default. So ":443" disappears from an https address while ":8443" stays,
  // and path, query and fragment are dropped.
  const std::pair<const char*, const char*> good[] = {
      {"https://api.kestavion.example", "https://api.kestavion.example"},
      {"https://API.Example.org:443/v1?x#y", "https://api.example.org"},
      {"https://api.example.org:8443/", "https://api.example.org:8443"},
      {"http://127.0.0.1:8787/api", "http://127.0.0.1:8787"},
      {"http://127.8.9.1", "http://127.8.9.1"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://[::1]:9/", "http://[::1]:9"},
  };
  for (const auto& [url, origin] : good) EXPECT_EQ(web_origin(url), origin) << url;
  // The loopback exception for http must match the whole host: a private network address does not
  // qualify, nor does a longer name that merely begins with a loopback one. User names, port 0,
  // ports above 65535 and spaces are refused too.
  for (const char* bad : {"api.example.org", "ftp://x", "https://", "https://user@host", "https://h:0", "https://h:99999",
                          "http://10.0.0.1", "http://127.0.0.1.evil.example", "http://localhost.evil.example",
                          "https://a b"}) {
    EXPECT_FALSE(web_origin(bad)) << bad;
  }
}

TEST(AppContext, SemanticVersions) {
  // The pre-release part ends at the plus sign, and its own dot does not split it into separate
  // fields.
  auto v = SemVer::parse("1.20.3-rc.1+build.5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "build.5");
  // A numeric pre-release identifier has no leading zero; build metadata may have one.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3+", "0.8.0-01",
                          "0.8.0-rc.007", "0.8.0-00"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
  // "0a" and "01a" pass because a letter makes the identifier alphanumeric, and the leading-zero
  // rule covers purely numeric ones. A single "0" has no leading zero.
  for (const char* good : {"0.8.0-0", "0.8.0-0a", "0.8.0-rc.10", "0.8.0-01a", "0.8.0+01", "0.8.0-rc.1+build.007"}) {
    EXPECT_TRUE(SemVer::parse(good)) << good;
  }
}

// 16 x 16 RGBA: a blue, opaque-centred stroke on a transparent ground.
TEST(AppContext, DefaultIconIsABlueWave) {
  const auto icon = default_icon();
  ASSERT_EQ(icon.width, 16u);
  ASSERT_EQ(icon.height, 16u);
  // 16 x 16 pixels of four bytes each make 1024.
  ASSERT_EQ(icon.rgba.size(), 1024u);
  int opaque = 0, clear = 0;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    // Alpha is the fourth byte of a pixel. Values between 0 and 255, such as softened edges, count
    // as neither opaque nor clear.
    const auto a = icon.rgba[i + 3];
    if (a == 255) {
      ++opaque;
      EXPECT_GT(icon.rgba[i + 2], icon.rgba[i]);  // blue over red
    }
    if (a == 0) ++clear;
  }
  EXPECT_GT(opaque, 15);
  // More than half of the 256 pixels must be fully transparent.
  EXPECT_GT(clear, 128);
  EXPECT_TRUE(Icon::from_rgba(icon.rgba, 16, 16));
  // 16 x 15 would need 960 bytes, so the 1024 given do not fit and the icon is refused.
  EXPECT_FALSE(Icon::from_rgba(icon.rgba, 16, 15));
}
