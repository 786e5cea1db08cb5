// The application context and its builder thread.
#include "kestavion_shell/app_context.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "default_icon_rgba.hpp"
#include "kestavion_base/utf.hpp"

namespace kestavion_shell {
namespace {

// Builds the AppContext from built-in constants, the embedded assets and an API address.
// run_app_context_builder starts a thread with its own stack size, lets build_app_context fill the
// context there, and joins it before returning. On the way, web_origin reduces each configured
// address to an origin for the content policy, and SemVer::parse checks the version text. Failures
// travel as error strings through std::expected, and the first one ends the build.
constexpr std::string_view kProductName = "Kestavion";
constexpr std::string_view kIdentifier = "de.tuvamo.kestavion";
constexpr std::string_view kVersion = KV_SHELL_VERSION;
// 8 * 1024 * 1024 is 8,388,608 bytes. The two error texts in run_app_context_builder spell out
// 8MiB, so change them together with this value.
constexpr std::size_t kBuilderStack = 8 * 1024 * 1024;

// Accepts plain decimal digits only. "0" passes, but "" and "07" are refused before parsing.
// from_chars takes no sign for an unsigned type and reports a value beyond 64 bits through ec.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer check refuses trailing characters: for "12a", from_chars succeeds with 12 but
  // stops at the 'a'.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated identifiers of letters, digits and hyphens. In a pre-release a numeric identifier
// has no leading zero ("01" is no number there); build metadata allows one.
bool valid_identifiers(std::string_view s, bool numbers_without_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    const auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches an empty identifier at any place: ".a", "a..b" and "a." all end up here.
    if (part.empty()) return false;
    for (char c : part) {
      // isalnum is undefined for negative values other than EOF, so a plain char must go through
      // unsigned char first.
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    // Only identifiers made entirely of digits count as numeric, so "0a" and a lone "0" pass even
    // when leading zeros are refused.
    const bool numeric = part.find_first_not_of("0123456789") == std::string_view::npos;
    if (numbers_without_leading_zero && numeric && part.size() > 1 && part.front() == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.page = "index.html";
  w.title = std::string(kProductName);
  w.size = {920, 640};
  w.min_size = LogicalSize{800, 560};
  w.visible = false;  // the setup step shows and focuses it
  w.decorations = false;  // the page draws its own title bar
  return w;
}

// Works on the text of the host alone and resolves no names. The caller passes it in lower case,
// because "localhost" is compared exactly.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted-quad form.
  int parts = 0;
  std::size_t start = 0;
  std::string_view first;
  for (;;) {
    const auto dot = host.find('.', start);
    const auto part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc{} || p != part.data() + part.size() || v > 255) return false;
    // The first part is kept as text, not as a number: "0127.0.0.1" parses to 127 but does not
    // equal "127", so it is no loopback host.
    if (parts == 0) first = part;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4 && first == "127";
}

}  // namespace

// Cuts the text from the right end inwards: build metadata, then pre-release, then the three
// numbers. "1.2.3-rc.1+b5" leaves build "b5", pre "rc.1" and core "1.2.3".
std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The '+' must be looked for before the '-', because build metadata may contain hyphens: in
  // "1.0.0+a-b" the hyphen starts no pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::unexpected(fmt::format("invalid build metadata in version '{}'", text));
    core = core.substr(0, plus);
  }
  // The first hyphen splits, later ones belong to the pre-release: "1.0.0-rc-1" gives "rc-1".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::unexpected(fmt::format("invalid pre-release in version '{}'", text));
    core = core.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos)) return std::unexpected(fmt::format("version '{}' is not major.minor.patch", text));
    const auto n = parse_number(core.substr(start, i < 2 ? dot - start : std::string_view::npos));
    if (!n) return std::unexpected(fmt::format("version '{}' is not major.minor.patch", text));
    *fields[i] = *n;
    start = dot + 1;
  }
  return v;
}

std::string_view builtin_api_base() { return KV_SHELL_API_BASE_URL; }
std::string_view website_url() { return KV_SHELL_WEBSITE_URL; }
std::string_view portal_url() { return KV_SHELL_PORTAL_URL; }

// Reduces an address to lower-case scheme and host plus any port that is not the scheme's default;
// path, query and fragment are dropped. Plain http is accepted for loopback hosts only.
std::expected<std::string, std::string> web_origin(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(fmt::format("'{}' is not an http(s) address", url));
  const std::string scheme = kestavion_base::utf::ascii_lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::unexpected(fmt::format("'{}' is not an http(s) address", url));
  auto rest = url.substr(sep + 3);
  // The authority ends at the first '/', '?' or '#'. When none occurs, find_first_of returns npos
  // and substr takes the whole rest.
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // An '@' would put user information before the host, so such an address is refused rather than
  // read with the wrong part as its host.
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return std::unexpected(fmt::format("'{}' has no valid host", url));
  }
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal contains colons itself, so its port is looked for only after the closing
  // bracket: "[::1]:8080" gives host "[::1]" and port "8080".
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(fmt::format("'{}' has no valid host", url));
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(fmt::format("'{}' has no valid host", url));
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7F || c == '\\') return std::unexpected(fmt::format("'{}' has no valid host", url));
  }
  if (host.empty()) return std::unexpected(fmt::format("'{}' has no valid host", url));
  std::string origin = scheme + "://" + kestavion_base::utf::ascii_lower(host);
  // A colon with nothing after it counts as no port. Otherwise the port must be digits to the end
  // and between 1 and 65535.
  if (!port.empty()) {
    unsigned n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc{} || p != port.data() + port.size() || n == 0 || n > 65535) {
      return std::unexpected(fmt::format("'{}' has an invalid port", url));
    }
    // Default ports are left out so that equal origins get equal text: 443 disappears under https,
    // while 8443 stays.
    const bool default_port = (scheme == "http" && n == 80) || (scheme == "https" && n == 443);
    if (!default_port) origin += fmt::format(":{}", n);
  }
  if (scheme == "http" && !is_loopback_host(kestavion_base::utf::ascii_lower(host))) {
    return std::unexpected(fmt::format("'{}' must use https (plain http only for loopback addresses)", url));
  }
  return origin;
}

Icon default_icon() {
  // The embedded 16 x 16 logo's own pixels (generated from frontend/public/kestavion-icon-16.png).
  return Icon{kDefaultIconWidth, kDefaultIconHeight, {kDefaultIconRgba.begin(), kDefaultIconRgba.end()}};
}

std::expected<AppContext, std::string> build_app_context(const EmbeddedAssetSet& assets, std::string_view api_base) {
  AppContext ctx;
  ctx.product_name = std::string(kProductName);
  ctx.version = std::string(kVersion);
  ctx.identifier = std::string(kIdentifier);
  ctx.windows = {main_window()};

  // All three addresses are checked before anything uses them, and the prefix in each error tells
  // which one was wrong.
  auto api = web_origin(api_base);
  if (!api) return std::unexpected("API server address: " + api.error());
  auto site = web_origin(website_url());
  if (!site) return std::unexpected("web site address: " + site.error());
  auto portal = web_origin(portal_url());
  if (!portal) return std::unexpected("customer portal address: " + portal.error());

  ctx.content_policy.directives = {
      {"default-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", *site}},
      {"connect-src", {"'self'", *api, *portal}},
      {"font-src", {"'self'", "data:"}},
  };

  ctx.capability = default_capability();
  ctx.own_capabilities = {hotkey_editor_capability()};
  ctx.opener_scope = default_opener_scope();
  // Built from the origin, so a path in api_base does not carry over into the update endpoint.
  ctx.updater.endpoints = {*api + "/update/windows/latest.json"};
  ctx.updater.pubkey = KV_SHELL_UPDATER_PUBKEY;

  // A version text that SemVer::parse refuses fails the whole context, not just the package
  // information.
  auto version = SemVer::parse(kVersion);
  if (!version) return std::unexpected(version.error());
  ctx.package = PackageInfo{std::string(kProductName), *version, "Kestavion - Diktiersoftware für Windows",
                            "kestavion-app", KV_SHELL_AUTHORS};
  ctx.default_window_icon = default_icon();
  ctx.assets = assets;
  // The page values carry the addresses as configured, including any path, whereas the policy
  // above holds only their origins.
  ctx.page_values = {{"__KV_API_BASE__", std::string(api_base)},
                     {"__KV_PORTAL_URL__", std::string(portal_url())},
                     {"__KV_WEBSITE_URL__", std::string(website_url())}};
  return ctx;
}

std::expected<AppContext, std::string> run_app_context_builder(const EmbeddedAssetSet& assets,
                                                               std::string_view api_base) {
  // Lives on the caller's stack and is shared with the thread by pointer. That holds only because
  // the function joins the thread before it returns.
  struct Job {
    const EmbeddedAssetSet* assets;
    std::string api_base;
    std::expected<AppContext, std::string> result = std::unexpected(std::string("not built"));
  } job{&assets, std::string(api_base)};

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  pthread_t thread;
  // The thread is created only if the stack size was accepted; either failure leads to the same
  // error below.
  const bool started = pthread_attr_setstacksize(&attr, kBuilderStack) == 0 &&
                       pthread_create(
                           &thread, &attr,
                           [](void* p) -> void* {
                             auto* j = static_cast<Job*>(p);
                             pthread_setname_np(pthread_self(), "app-context");
                             // An exception leaving a thread's start function would end the
                             // process, so a std::exception is turned into an error result here.
                             try {
                               j->result = build_app_context(*j->assets, j->api_base);
                             } catch (const std::exception& e) {
                               j->result = std::unexpected(std::string(e.what()));
                             }
                             return nullptr;
                           },
                           &job) == 0;
  // A created thread no longer needs its attributes, so they can go before the join and on the
  // failure path alike.
  pthread_attr_destroy(&attr);
  if (!started) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  // The join also makes the thread's write to job.result visible here; reading the result earlier
  // would be a data race.
  pthread_join(thread, nullptr);
  if (!job.result) {
    return std::unexpected("generated shell context failed during creation: " + job.result.error());
  }
  return std::move(job.result);
}

}  // namespace kestavion_shell
