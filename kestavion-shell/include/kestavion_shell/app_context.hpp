#pragma once
// The application context: everything about the user interface that is fixed when the program is
// built — identity, the main window, the content policy, the pages' shell rights, the opener's
// scope, the updater's settings, the package description, the default window icon and the
// embedded asset set. Built once at start, then owned by the shell and never changed.
//
//   auto ctx = run_app_context_builder(kestavion_embedded_assets(), api_base);  // 8 MiB stack thread
//   if (!ctx) { fmt::print(stderr, "Error: {}\n", ctx.error()); return 1; }
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kestavion_shell/assets.hpp"
#include "kestavion_shell/capability.hpp"
#include "kestavion_shell/content_policy.hpp"
#include "kestavion_shell/icon.hpp"
#include "kestavion_shell/windows.hpp"

namespace kestavion_shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // after "-"
  std::string build;  // after "+"

  static std::expected<SemVer, std::string> parse(std::string_view text);
};

// Semantic-versioning precedence: major, minor and patch by value; then a version with a
// pre-release ranks below the same one without; pre-release identifiers are compared one by one,
// numeric ones by value and below alphanumeric ones, these in ASCII order, and with all compared
// ones equal the longer list ranks higher. Build metadata does not count.
std::strong_ordering precedence(const SemVer& a, const SemVer& b);

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // the API server's origin + "/update/windows/latest.json"
  std::string pubkey;                  // Base64 of a minisign public-key file
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string description;
  std::string build_unit;
  std::string authors;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // created hidden or shown by the shell at start
  ContentPolicy content_policy;
  Capability capability;
  std::vector<Capability> own_capabilities;  // the program's grants beside the configuration's one
  OpenerScope opener_scope;
  UpdaterSettings updater;
  PackageInfo package;
  Icon default_window_icon;
  EmbeddedAssetSet assets;
  // Filled into every served page: the addresses of the API server (the effective one, as the
  // program uses it), the customer portal and the web site, so pages and content policy agree.
  std::vector<PageValue> page_values;
};

// The built-in addresses (a build setting each).
std::string_view builtin_api_base();
std::string_view website_url();
std::string_view portal_url();

// "https://host[:port]" of an http(s) address; plain http only for a loopback host
// (127.0.0.0/8, ::1, localhost), since the account key travels with every request.
std::expected<std::string, std::string> web_origin(std::string_view url);

// The 16 x 16 product mark: a blue wave on a transparent background.
Icon default_icon();

// Builds the context for this asset set; `api_base` is the effective API server address (the
// built-in one unless the environment replaces it): its origin goes into connect-src and the
// updater endpoint, the address itself into the pages (`page_values`).
std::expected<AppContext, std::string> build_app_context(const EmbeddedAssetSet& assets, std::string_view api_base);

// build_app_context on a thread of its own with an 8 MiB stack, waited for. Errors:
// "unable to create thread with 8MiB stack", or
// "generated shell context failed during creation: <cause>".
std::expected<AppContext, std::string> run_app_context_builder(const EmbeddedAssetSet& assets,
                                                               std::string_view api_base);

}  // namespace kestavion_shell
