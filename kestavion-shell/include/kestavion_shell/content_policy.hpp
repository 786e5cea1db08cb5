#pragma once
// The content policy of the pages and its completion for one served page.
//
// The base policy is the application context's; when the shell serves a page it completes it:
//   - the inline-script hashes admitted on that page (the global ones, then the page's own) go into
//     a script directive that starts with 'self' (scripts from the asset set stay allowed);
//   - every style-nonce placeholder in the page becomes one fresh nonce, admitted in style-src;
//   - the bridge's WebSocket origin is admitted in connect-src.
// Then the page values (the service's addresses) replace their placeholders.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_shell {

inline constexpr std::string_view kStyleNoncePlaceholder = "__KV_STYLE_NONCE__";

struct PolicyDirective {
  std::string name;                  // "default-src"
  std::vector<std::string> sources;  // "'self'", "data:", "https://api.example"
};

struct ContentPolicy {
  std::vector<PolicyDirective> directives;

  // Directives in order, "name source source", joined by "; ", no final semicolon.
  std::string text() const;
  const PolicyDirective* find(std::string_view name) const;
};

struct CompletedPage {
  std::string body;    // the page with the placeholder replaced
  std::string policy;  // the Content-Security-Policy header value
};

// One text the shell puts into every served page in place of its placeholder.
struct PageValue {
  std::string placeholder;  // "__KV_API_BASE__"
  std::string value;
};

// The page with every occurrence of each placeholder replaced by its value, escaped so that it
// stays text in HTML content and in quoted attribute values (& < > " ').
std::string fill_page_values(std::string_view page, std::span<const PageValue> values);

// `nonce` is used only when the page holds the placeholder (a fresh one per served page).
CompletedPage complete_page(const ContentPolicy& base, std::string_view page,
                            std::span<const std::string_view> global_hashes,
                            std::span<const std::string_view> page_hashes, std::string_view nonce,
                            std::string_view bridge_origin);

}  // namespace kestavion_shell
