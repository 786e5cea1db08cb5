// The asset set compiled into the program: the expected files, each a valid brotli stream, pages
// that refer only to files of the set, and inline-script hashes that match the pages' scripts.
#include "kestavion_base/crypto.hpp"
#include "kestavion_shell/assets.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// Yields the whole output only if the decoder reports success with no input left. A truncated
// stream ends the loop with a needs-more-input result and gives nullopt, and so do extra bytes
// after a complete stream.
std::optional<std::string> decompress(std::span<const std::uint8_t> input) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  const std::uint8_t* next_in = input.data();
  std::size_t available_in = input.size();
  // Starting from this value lets the loop run its first pass; afterwards it repeats only while a
  // full buffer holds back more output.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buffer[65536];
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

std::string script_hash(std::string_view text) {
  const auto digest = kestavion_base::crypto::sha256(kestavion_base::crypto::as_bytes(text));
  // A SHA-256 digest has 32 bytes, which base64 turns into 44 characters; the 45th byte holds the
  // terminating NUL that EVP_EncodeBlock writes and the string construction below relies on.
  unsigned char base64[45];
  EVP_EncodeBlock(base64, digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64)) + "'";
}

// Every file of the set, decompressed, by path.
const std::map<std::string, std::string>& files() {
  static const auto all = [] {
    std::map<std::string, std::string> out;
    for (const auto& file : kestavion_embedded_assets().files) {
      auto bytes = decompress(file.brotli);
      // emplace keeps the first entry for a repeated path, so duplicates make this map smaller
      // than the raw file list. The placeholder keeps an undecodable file in the map, leaving that
      // failure to EveryFileDecompresses.
      out.emplace(std::string(file.path), bytes.value_or("<not a brotli stream>"));
    }
    return out;
  }();
  return all;
}

// A page without an entry gives the same empty list as a page whose entry has no hashes.
std::vector<std::string> page_hashes(std::string_view page) {
  for (const auto& entry : kestavion_embedded_assets().page_hashes) {
    if (entry.page == page) return {entry.hashes.begin(), entry.hashes.end()};
  }
  return {};
}

TEST(EmbeddedAssets, HoldsThePagesIconsWordmarksAndRoleNamedScriptsAndStyles) {
  const auto& set = kestavion_embedded_assets();
  ASSERT_EQ(set.files.size(), 34u);
  ASSERT_EQ(files().size(), 34u) << "paths repeat";

  // Three names here plus nine icons and nine wordmarks make 21 fixed paths; the role patterns
  // below account for the other 13.
  std::set<std::string> fixed{"/index.html", "/overlay.html", "/favicon.ico"};
  for (int size : {16, 24, 32, 48, 64, 96, 128, 256, 512}) fixed.insert("/kestavion-icon-" + std::to_string(size) + ".png");
  for (int height : {48, 64, 96, 128, 192, 256, 384, 512, 1024}) {
    fixed.insert("/kestavion-wordmark-" + std::to_string(height) + ".png");
  }
  for (const auto& path : fixed) EXPECT_TRUE(files().contains(path)) << path;

  // Role, hyphen, content hash, extension; one source map per script.
  const std::vector<std::pair<std::string, std::size_t>> roles{
      {"main-[A-Za-z0-9_-]+\\.js", 1},        {"overlay-[A-Za-z0-9_-]+\\.js", 1},
      {"tokens-[A-Za-z0-9_-]+\\.js", 1},      {"index-[A-Za-z0-9_-]+\\.js", 2},
      {"[a-z]+-[A-Za-z0-9_-]+\\.js\\.map", 5}, {"(main|overlay|tokens)-[A-Za-z0-9_-]+\\.css", 3},
  };
  std::size_t matched = 0;
  for (const auto& [pattern, count] : roles) {
    // regex_match must cover the whole path, so a script pattern does not also count the script's
    // .js.map file.
    const std::regex role("/assets/" + pattern);
    const auto n = static_cast<std::size_t>(std::ranges::count_if(
        files(), [&](const auto& file) { return std::regex_match(file.first, role); }));
    EXPECT_EQ(n, count) << pattern;
    matched += n;
  }
  // No path fits two patterns or a fixed name, so a sum of 34 leaves no room for an unexpected
  // file.
  EXPECT_EQ(matched + fixed.size(), 34u);
  for (const auto& [path, bytes] : files()) {
    if (path.ends_with(".js")) {
      EXPECT_TRUE(files().contains(path + ".map")) << path;
    }
  }
}

TEST(EmbeddedAssets, EveryFileDecompresses) {
  for (const auto& file : kestavion_embedded_assets().files) {
    const auto bytes = decompress(file.brotli);
    // Must be an ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(bytes.has_value()) << file.path;
    EXPECT_FALSE(bytes->empty()) << file.path;
    if (file.path.ends_with(".png")) {
      EXPECT_TRUE(bytes->starts_with("\x89PNG\r\n\x1a\n")) << file.path;
    }
  }
}

TEST(EmbeddedAssets, PagesReferOnlyToFilesOfTheSet) {
  // The leading whitespace keeps attributes such as data-src from matching. Targets are looked up
  // exactly as written, so a relative path or a query string fails.
  const std::regex reference(R"re(\s(?:src|href)="([^"]*)")re");
  for (const std::string page : {"/index.html", "/overlay.html"}) {
    const auto& html = files().at(page);
    std::size_t scripts = 0;
    for (std::sregex_iterator it(html.begin(), html.end(), reference), end; it != end; ++it) {
      const std::string target = (*it)[1];
      EXPECT_TRUE(files().contains(target)) << page << " refers to " << target;
      // Adds one for each .js target, whether it came from src or href.
      scripts += target.ends_with(".js");
    }
    EXPECT_EQ(scripts, 2u) << page << ": its own script and the shared one";
  }
  EXPECT_NE(files().at("/index.html").find(R"(<div id="app"></div>)"), std::string::npos);
  const auto& overlay = files().at("/overlay.html");
  EXPECT_NE(overlay.find(R"(<style nonce="__KV_STYLE_NONCE__">)"), std::string::npos);
  EXPECT_NE(overlay.find(R"(<div id="overlay-root"></div>)"), std::string::npos);
  EXPECT_NE(overlay.find(R"(<div id="overlay-error"></div>)"), std::string::npos);
}

TEST(EmbeddedAssets, InlineScriptHashesMatchThePages) {
  const auto& set = kestavion_embedded_assets();
  EXPECT_TRUE(set.global_script_hashes.empty());

  // Only script tags without attributes match. [\s\S] also spans line breaks, and the lazy repeat
  // stops at the first closing tag.
  const std::regex inline_script(R"re(<script>([\s\S]*?)</script>)re");
  for (const std::string page : {"/index.html", "/overlay.html"}) {
    const auto& html = files().at(page);
    std::vector<std::string> expected;
    for (std::sregex_iterator it(html.begin(), html.end(), inline_script), end; it != end; ++it) {
      expected.push_back(script_hash((*it)[1].str()));
    }
    // Compares order as well as content: hashes must be listed in the order of the scripts in the
    // page.
    EXPECT_EQ(page_hashes(page), expected) << page;
    // 8 characters for the opening quote and sha256-, 44 of base64 and the closing quote give 53.
    for (const auto& hash : page_hashes(page)) EXPECT_EQ(hash.size(), 53u) << hash;
  }
  EXPECT_EQ(page_hashes("/overlay.html").size(), 1u);
  EXPECT_TRUE(page_hashes("/index.html").empty());
}

}  // namespace
