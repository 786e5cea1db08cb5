#pragma once
// The embedded asset set: every page, script, style sheet and image of the user interface,
// brotli-compressed, with the hashes under which the shell admits inline scripts.
//
// The program's set is generated at build time from frontend/dist (cmake/FrontendAssets.cmake)
// into the library `kestavion-frontend-assets`, which defines `kestavion_embedded_assets()`.
// Tests of the shell build small sets of their own.
#include <cstdint>
#include <span>
#include <string_view>

namespace kestavion_shell {

struct EmbeddedAsset {
  std::string_view path;                 // URL path, e.g. "/index.html", "/assets/main-3f2a1c.js"
  std::span<const std::uint8_t> brotli;  // the file's bytes, brotli-compressed (RFC 7932)
};

// The inline-script hashes of one page, each as a policy source text "'sha256-<44 Base64>'".
struct PageScriptHashes {
  std::string_view page;  // "/overlay.html"
  std::span<const std::string_view> hashes;
};

struct EmbeddedAssetSet {
  std::span<const EmbeddedAsset> files;
  std::span<const std::string_view> global_script_hashes;  // admitted on every page
  std::span<const PageScriptHashes> page_hashes;           // admitted on that page only
};

}  // namespace kestavion_shell

// Defined by the generated library `kestavion-frontend-assets`.
const kestavion_shell::EmbeddedAssetSet& kestavion_embedded_assets();
