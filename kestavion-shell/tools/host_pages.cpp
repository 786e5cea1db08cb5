/*
 * Builds three small web files in memory, two German HTML pages and the bridge script they load,
 * and hands them out as one asset set. The first call to host_pages() runs the Pages constructor,
 * which compresses each text with Brotli, hashes the overlay's inline script and then links the
 * results into the set. Later calls return the same object, which lives until the program ends.
 */
#include "host_pages.hpp"

#include <brotli/encode.h>

#include <array>
#include <string>
#include <vector>

#include "kestavion_base/crypto.hpp"

namespace {

using kestavion_shell::EmbeddedAsset;

// Calls wait on `opened`, which resolves on the "welcome" message and not when the socket opens,
// so no frame precedes the "hello" that carries the secret. Each call takes a fresh id and its
// reply settles the matching entry in `pending`. The secret moves from the URL fragment to
// sessionStorage, so a reload of the cleaned address still finds it.
constexpr std::string_view kClient = R"JS(
const params = new URLSearchParams(location.hash.slice(1));
let secret = params.get("kv-secret");
if (secret) { sessionStorage.setItem("kv:secret", secret); history.replaceState(null, "", location.pathname); }
else { secret = sessionStorage.getItem("kv:secret"); }
const pending = new Map(), handlers = new Map();
let nextId = 1, ready;
const ws = new WebSocket(`ws://${location.host}/__kv/bridge`);
const opened = new Promise((resolve, reject) => { ready = resolve; ws.onerror = reject; });
ws.onopen = () => ws.send(JSON.stringify({ t: "hello", secret }));
ws.onmessage = (m) => {
  const msg = JSON.parse(m.data);
  if (msg.t === "welcome") { document.getElementById("status").textContent = "verbunden: " + msg.label; ready(msg.label); }
  else if (msg.t === "reply") { const p = pending.get(msg.id); pending.delete(msg.id); msg.ok ? p.resolve(msg.value) : p.reject(msg.error); }
  else if (msg.t === "event") { (handlers.get(msg.event) || []).forEach((h) => h(msg.payload)); }
};
function call(frame) {
  return opened.then(() => new Promise((resolve, reject) => {
    const id = nextId++; pending.set(id, { resolve, reject }); ws.send(JSON.stringify({ ...frame, id }));
  }));
}
window.kvHost = {
  ready: opened,
  invoke: (cmd, args = {}) => call({ t: "invoke", cmd, args }),
  shell: (group, cmd, args = {}) => call({ t: "shell", group, cmd, args }),
  listen: (event, h) => { handlers.set(event, [...(handlers.get(event) || []), h]); return call({ t: "shell", group: "event", cmd: "listen", args: { event } }); },
};
)JS";

// The page and the hash both take this text, because a script hash covers the exact bytes between
// the tags; even an added space there would stop the match.
constexpr std::string_view kOverlayInline = "document.documentElement.dataset.inline = \"ran\";";

std::string page(std::string_view title, std::string_view extra_head) {
  return "<!doctype html>\n<html lang=\"de\"><head><meta charset=\"utf-8\"><title>" + std::string(title) + "</title>" +
         std::string(extra_head) +
         "<script type=\"module\" src=\"/assets/host.js\"></script></head>"
         "<body><p id=\"status\">nicht verbunden</p></body></html>\n";
}

std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  // In and out: the buffer's capacity going in, the compressed length coming back.
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Standard alphabet with padding: the single byte 0x4D gives "TQ==", and a 32-byte SHA-256 digest
// gives 44 characters ending in one "=".
std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kA[(v >> 18) & 63];
    out += kA[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kA[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kA[v & 63] : '=';
  }
  return out;
}

struct Pages {
  std::array<std::string, 3> paths{"/index.html", "/overlay.html", "/assets/host.js"};
  std::array<std::vector<std::uint8_t>, 3> data;
  std::array<EmbeddedAsset, 3> files;
  std::string overlay_hash;
  // Views into overlay_hash, so that string must be filled first and stay unchanged; a copied
  // Pages would still point at the original's text.
  std::array<std::string_view, 1> overlay_hashes;
  std::array<kestavion_shell::PageScriptHashes, 1> page_hashes;
  kestavion_shell::EmbeddedAssetSet set;

  Pages() {
    data[0] = compress(page("Kestavion", ""));
    data[1] = compress(page("kestavion-overlay",
                            "<style nonce=\"__KV_STYLE_NONCE__\">html{background:transparent}</style><script>" +
                                std::string(kOverlayInline) + "</script>"));
    data[2] = compress(kClient);
    // Pairs by index, so paths and data must keep the same order.
    for (std::size_t i = 0; i < files.size(); ++i) files[i] = EmbeddedAsset{paths[i], data[i]};
    overlay_hash = "'sha256-" + base64(kestavion_base::crypto::sha256(kestavion_base::crypto::as_bytes(kOverlayInline))) + "'";
    overlay_hashes[0] = overlay_hash;
    page_hashes[0] = kestavion_shell::PageScriptHashes{"/overlay.html", overlay_hashes};
    set = kestavion_shell::EmbeddedAssetSet{files, {}, page_hashes};
  }
};

}  // namespace

const kestavion_shell::EmbeddedAssetSet& host_pages() {
  static const Pages pages;
  return pages.set;
}
