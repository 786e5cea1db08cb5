/*
 * Checks how a page and its Content-Security-Policy are completed before they are served. A base
 * policy is extended with script hashes, a style nonce and the bridge's origin, while placeholders
 * in the page body are replaced to match. The expected policies are compared as whole strings, so
 * the order of directives and sources counts as well as their presence. Filling in page values is
 * a separate step with its own test.
 */
#include "kestavion_shell/content_policy.hpp"

#include <gtest/gtest.h>

using namespace kestavion_shell;

namespace {

// Has no script-src on purpose of the cases below: they can tell whether that directive is created
// when there are hashes and left out when there are none.
ContentPolicy base() {
  return ContentPolicy{{{"default-src", {"'self'"}},
                        {"style-src", {"'self'", "'unsafe-inline'"}},
                        {"img-src", {"'self'", "data:"}},
                        {"connect-src", {"'self'", "https://api.example"}},
                        {"font-src", {"'self'", "data:"}}}};
}

}  // namespace

TEST(ContentPolicy, TextJoinsDirectivesWithoutFinalSemicolon) {
  EXPECT_EQ(base().text(),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'self' https://api.example; font-src 'self' data:");
}

// Completion for one page: what each input adds, and that nothing else changes.
TEST(ContentPolicy, CompletionPerPage) {
  // G1 stands in both lists, so the expected script-src proves that it is written once, at its
  // global place: G1, G2, P1.
  const std::vector<std::string_view> global{"'sha256-G1'", "'sha256-G2'"};
  const std::vector<std::string_view> own{"'sha256-P1'", "'sha256-G1'"};
  const struct {
    const char* name;
    std::string page;
    std::vector<std::string_view> global, own;
    std::string bridge;
    std::string policy;
    std::string body;
  } cases[] = {
      {"hashes after 'self', each once, global first", "<p>", global, own, "",
       "default-src 'self'; script-src 'self' 'sha256-G1' 'sha256-G2' 'sha256-P1'; style-src 'self' 'unsafe-inline'; "
       "img-src 'self' data:; connect-src 'self' https://api.example; font-src 'self' data:",
       "<p>"},
      {"no hashes: no script directive", "<p>", {}, {}, "",
       "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
       "connect-src 'self' https://api.example; font-src 'self' data:",
       "<p>"},
      {"every placeholder gets the one nonce", "<style nonce=\"__KV_STYLE_NONCE__\"></style><b nonce=\"__KV_STYLE_NONCE__\">", {}, {}, "",
       "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-N0nce'; img-src 'self' data:; "
       "connect-src 'self' https://api.example; font-src 'self' data:",
       "<style nonce=\"N0nce\"></style><b nonce=\"N0nce\">"},
      {"bridge origin in connect-src", "x", {}, {}, "ws://127.0.0.1:9",
       "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
       "connect-src 'self' https://api.example ws://127.0.0.1:9; font-src 'self' data:",
       "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case passes the same nonce, yet it appears in style-src only when the page holds the
    // placeholder. Likewise an empty bridge leaves connect-src unchanged.
    auto done = complete_page(base(), c.page, c.global, c.own, "N0nce", c.bridge);
    EXPECT_EQ(done.policy, c.policy);
    EXPECT_EQ(done.body, c.body);
  }
}

// Without the directives to extend, they are made with 'self' first.
TEST(ContentPolicy, MissingDirectivesAreCreatedWithSelf) {
  // New directives go to the end in the order style, script, connect. They start from 'self' and
  // do not take over the 'none' of default-src, which stays unchanged.
  ContentPolicy bare{{{"default-src", {"'none'"}}}};
  const std::vector<std::string_view> global{"'sha256-G'"};
  auto done = complete_page(bare, "__KV_STYLE_NONCE__", global, {}, "n", "ws://h:1");
  EXPECT_EQ(done.policy, "default-src 'none'; style-src 'self' 'nonce-n'; script-src 'self' 'sha256-G'; connect-src 'self' ws://h:1");
}

// The service's addresses go into the page as text: every occurrence, HTML-escaped, in one pass
// (a value holding another placeholder stays as it is).
TEST(ContentPolicy, PageValuesAreFilledAsText) {
  // The value of __B__ is itself the text __A__. If __B__ were replaced first and the result
  // searched again for __A__, the address would appear three times in the second case instead of
  // once. The first value holds &, both kinds of quotes and angle brackets, so one string covers
  // each escape.
  const std::vector<PageValue> values{{"__A__", "http://127.0.0.1:1/x?a=1&b=\"2\"<'>"}, {"__B__", "__A__"}};
  const struct {
    const char* name;
    std::string page;
    std::string body;
  } cases[] = {
      {"escaped in an attribute", "<meta content=\"__A__\">",
       "<meta content=\"http://127.0.0.1:1/x?a=1&amp;b=&quot;2&quot;&lt;&#39;&gt;\">"},
      {"every occurrence, in order", "__B__|__A__|__B__", "__A__|http://127.0.0.1:1/x?a=1&amp;b=&quot;2&quot;&lt;&#39;&gt;|__A__"},
      {"no placeholder", "<p>__C__</p>", "<p>__C__</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fill_page_values(c.page, values), c.body);
  }
}
