// Serving the embedded assets.
#include "http.hpp"

#include <brotli/decode.h>

#include <array>

#include "kestavion_base/crypto.hpp"
#include "kestavion_base/log.hpp"

namespace kestavion_shell::detail {
namespace {

// 64 MiB, or 67108864 bytes, counted after decompression.
constexpr std::size_t kMaxAssetSize = 64 * 1024 * 1024;
constexpr std::string_view kTarget = "kestavion_shell::http";

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a string shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::span<const std::pair<std::string_view, std::string_view>> security_headers() {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kHeaders{{
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  }};
  return kHeaders;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".map", "application/json"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".webp", "image/webp"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [ext, type] : kTypes) {
    // Case counts, so a name ending in .PNG gets the fallback type. Since the security headers
    // include nosniff, a script whose extension is not in the table would be refused by the
    // browser rather than guessed.
    if (ends_with(path, ext)) return type;
  }
  return "application/octet-stream";
}

std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> data, std::size_t max_size) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::unexpected(std::string("brotli decoder could not be created"));
  std::string out;
  std::array<std::uint8_t, 16384> chunk;
  const std::uint8_t* next_in = data.data();
  std::size_t avail_in = data.size();
  // Starting with this value lets the loop run at least once; after that the decoder's own result
  // decides whether another chunk is needed.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    // Checked after each chunk, so out can pass the limit by at most 16384 bytes before decoding
    // stops. A result of exactly max_size is accepted.
    if (out.size() > max_size) {
      BrotliDecoderDestroyInstance(st);
      return std::unexpected(std::string("decompressed asset too large"));
    }
  }
  // Success alone is not enough: bytes left over after the end of the stream also count as an
  // error. Input that ends too early leaves the loop with a request for more input and fails here
  // too.
  const bool done = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  // The error code is read from the decoder state, so this has to come before the state is
  // destroyed.
  std::string error = r == BROTLI_DECODER_RESULT_ERROR
                          ? BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st))
                          : std::string("truncated or trailing brotli data");
  BrotliDecoderDestroyInstance(st);
  if (!done) return std::unexpected(error);
  return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, which would wrap around for inputs of fewer
  // than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    // One or two bytes are left, and the missing ones count as zero bits. The single byte 0x4D
    // gives 0x4D0000, whose top six-bit groups are 19 and 16, so the output is TQ==. Two bytes
    // give three characters and one equals sign.
    const std::uint32_t v = (bytes[i] << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

HttpAnswer refusal(unsigned status, std::string_view text) {
  HttpAnswer a;
  a.status = status;
  a.content_type = "text/plain; charset=utf-8";
  a.body = std::string(text) + "\n";
  return a;
}

// The context is held by reference and must outlive this object; the bridge origin is the object's
// own string.
AssetServer::AssetServer(const AppContext& context, std::string bridge_origin)
    : context_(context), bridge_origin_(std::move(bridge_origin)) {}

const EmbeddedAsset* AssetServer::find(std::string_view path) const {
  for (const auto& f : context_.assets.files) {
    // The match is exact, with no default page for a directory. The pointer leads into the
    // context's file list and is good as long as that list is unchanged.
    if (f.path == path) return &f;
  }
  return nullptr;
}

// Looks only at the list and decompresses nothing, so get can still answer 500 for a path reported
// here.
bool AssetServer::has(std::string_view path) const { return find(path) != nullptr; }

HttpAnswer AssetServer::get(std::string_view path) const {
  const EmbeddedAsset* asset = find(path);
  if (!asset) return refusal(404, "Not Found");
  auto bytes = brotli_decompress(asset->brotli, kMaxAssetSize);
  if (!bytes) {
    kestavion_base::log::error(kTarget, "embedded asset cannot be decompressed",
                               {{"path", path}, {"error", bytes.error()}});
    return refusal(500, "Internal Server Error");
  }
  HttpAnswer a;
  a.content_type = std::string(mime_type(path));
  // Other assets leave here without a Content-Security-Policy header, nonce or page values, so
  // placeholders in a script or stylesheet are sent as they are.
  if (!ends_with(path, ".html")) {
    a.body = std::move(*bytes);
    return a;
  }
  // Stays empty for a page without an entry, which then gets just the global hashes; if a page is
  // listed twice, the last entry counts.
  std::span<const std::string_view> own;
  for (const auto& ph : context_.assets.page_hashes) {
    if (ph.page == path) own = ph.hashes;
  }
  std::array<std::uint8_t, 16> nonce_bytes{};
  // Each request for a page draws a new nonce. On failure the page is withheld, because the array
  // starts as zeros and would otherwise give a nonce anyone could predict. The 16 bytes become 24
  // base64 characters.
  if (auto r = kestavion_base::crypto::random_bytes(nonce_bytes); !r) {
    kestavion_base::log::error(kTarget, "no random nonce for a page", {{"error", r.error().display()}});
    return refusal(500, "Internal Server Error");
  }
  auto page = complete_page(context_.content_policy, *bytes, context_.assets.global_script_hashes, own,
                            base64(nonce_bytes), bridge_origin_);
  // After the nonce: a value holding the nonce placeholder stays text.
  a.body = fill_page_values(page.body, context_.page_values);
  a.headers.emplace_back("Content-Security-Policy", std::move(page.policy));
  return a;
}

}  // namespace kestavion_shell::detail
