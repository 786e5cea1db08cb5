// The updater: manifest check, streamed download, signature check, installer start.
#include "updater.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "bridge.hpp"
#include "core.hpp"
#include "kestavion_base/crypto.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_platform/installer.hpp"
#include "kestavion_shell/bridge_args.hpp"
#include "kestavion_shell/minisign.hpp"
#include "kestavion_base/utf.hpp"
#include "update_folder.hpp"

namespace kestavion_shell::detail {
namespace {

namespace http = kestavion_base::http;

constexpr std::string_view kTarget = "kestavion_shell::updater";
constexpr int kMaxRedirects = 5;
// Tested on the raw text before parsing, so deep nesting is refused before the parser builds
// anything from it.
constexpr std::size_t kMaxManifestDepth = 16;
// The client's general body limit. Manifest and package bring their own limits through
// FetchLimits, set per request in fetch.
constexpr std::size_t kMaxErrorBody = 64 * 1024;
// Progress is reported in pieces of at least this much, or this often, so that a large package
// does not send the page one message per network read.
constexpr std::uint64_t kProgressBytes = 64 * 1024;
constexpr std::chrono::milliseconds kProgressEvery{100};

// The answer when the handle or version of an install request does not match the offer currently
// held.
const std::string kStale = "Update nicht mehr verfügbar – bitte erneut nach Updates suchen.";

// Picks the largest unit that divides evenly, so a limit is never shown rounded: 65536 gives "64
// KiB", 1572864 gives "1536 KiB", 1000 stays "1000 Bytes".
std::string size_text(std::uint64_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} Bytes", bytes);
}

// Failures to reach the server share one wording with the client's message in brackets; kinds not
// listed pass their message on unchanged.
std::string describe(const http::HttpError& e) {
  using K = http::HttpError::Kind;
  switch (e.kind) {
    case K::Connect:
    case K::Tls:
    case K::Reset:
      return fmt::format("Server nicht erreichbar ({})", e.message);
    case K::Timeout:
      return fmt::format("Zeitüberschreitung ({})", e.message);
    case K::Cancelled:
      return "abgebrochen";
    default:
      return e.message;
  }
}

// The first Content-Length header decides, and a malformed one counts as no length at all.
std::optional<std::uint64_t> content_length(const http::Headers& headers) {
  for (const auto& h : headers) {
    if (kestavion_base::utf::ascii_lower(h.name) != "content-length") continue;
    // Digits only, and at most 19 of them: the largest such number is just under 10^19 and fits 64
    // bits, so stoull cannot throw below.
    if (h.value.empty() || h.value.size() > 19 || h.value.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(h.value);
  }
  return std::nullopt;
}

// Other 3xx answers, such as 304, are not followed and fall through to fetch's success check.
bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// What a fetch does with a 2xx answer; a returned text refuses it with that reason.
struct FetchSink {
  // May be empty, as in the manifest fetch. It runs once the head of a 2xx answer is in and its
  // announced length is within the limit.
  std::function<std::optional<std::string>(std::optional<std::uint64_t> length)> start;
  // Must be set: fetch calls it without testing it.
  std::function<std::optional<std::string>(std::string_view piece)> piece;
};

struct FetchLimits {
  std::string_view what;  // "Manifest", "Paket": names it in the size refusal
  std::uint64_t max_bytes = 0;
  std::chrono::milliseconds timeout{0};  // whole transfer; zero: none
  // Handed to the client as the stall timeout of the stream. A package has no overall timeout, so
  // this and RateFloor are what bound its download.
  std::chrono::milliseconds stall{0};
};

// GET without credentials, following redirects within the address's origin (at most five); the
// body of the 2xx answer goes to `sink`. The error is a German reason.
std::expected<void, std::string> fetch(const http::Client& client, std::string url, const FetchLimits& limits,
                                       std::stop_token stop, const FetchSink& sink) {
  // Taken once from the first address and compared on every hop, so a chain of redirects cannot
  // move to another server step by step.
  const auto origin = web_origin(url);
  if (!origin) return std::unexpected(fmt::format("Adresse nicht erlaubt ({})", origin.error()));
  const auto too_large = fmt::format("{} ist größer als {}", limits.what, size_text(limits.max_bytes));
  for (int hop = 0;; ++hop) {
    // Declared anew for each hop and written by both callbacks, which hold it by reference; a text
    // in it means the sink or the size limit stopped the transfer.
    std::optional<std::string> refusal;
    http::StreamHandler handler;
    handler.max_bytes = limits.max_bytes;
    handler.stall_timeout = limits.stall;
    handler.on_head = [&](int status, const http::Headers& headers) {
      // Redirects and error answers go on without touching the sink, so the page gets no "Started"
      // event for them.
      if (status < 200 || status > 299) return true;
      const auto length = content_length(headers);
      // An announced length over the limit ends the transfer before the body is read. A body
      // without a usable length is held to the same limit by handler.max_bytes and reported
      // through body_over_limit.
      if (length && *length > limits.max_bytes) refusal = too_large;
      else if (sink.start) refusal = sink.start(length);
      return !refusal;
    };
    handler.on_chunk = [&](std::string_view piece) {
      refusal = sink.piece(piece);
      return !refusal;
    };
    http::Request request{.method = http::Method::Get, .url = url};
    request.timeout = limits.timeout;
    request.stop = stop;
    auto res = client.stream(request, handler);
    // Tested before the stream's own result, because a transfer stopped by a callback should be
    // reported with the callback's reason.
    if (refusal) return std::unexpected(*refusal);
    if (!res) return std::unexpected(describe(res.error()));
    if (is_redirect(res->status)) {
      const auto location = res->header("Location");
      if (!location) return std::unexpected(fmt::format("Server antwortete {} ohne Ziel", res->status_text()));
      // hop counts the redirects already followed: five are followed and a sixth is refused, so at
      // most six requests go out.
      if (hop >= kMaxRedirects) return std::unexpected(std::string("zu viele Weiterleitungen"));
      // Resolved against the address of this hop, not the first one. If that fails, the empty text
      // passed to web_origin just keeps the next line simple; the missing address is refused
      // below.
      const auto next = resolve_location(url, *location);
      const auto next_origin = web_origin(next.value_or(""));
      if (!next || !next_origin) return std::unexpected(std::string("Weiterleitung auf eine ungültige Adresse"));
      if (*next_origin != *origin) {
        return std::unexpected(fmt::format("Weiterleitung auf einen anderen Server abgelehnt ({})", *next_origin));
      }
      url = *next;
      continue;
    }
    if (!res->success()) return std::unexpected(fmt::format("Server antwortete {}", res->status_text()));
    // A 2xx status alone is not success: the body may still have passed the limit or broken off
    // partway.
    if (res->body_over_limit) return std::unexpected(too_large);
    if (res->body_error) return std::unexpected(fmt::format("{} unvollständig ({})", limits.what, *res->body_error));
    return {};
  }
}

// The manifest's content without a handle; the error is a German reason.
struct ManifestOffer {
  // Used for comparing with the running version; version_text is what gets shown, logged and
  // matched on install.
  SemVer version;
  std::string version_text;
  std::string notes;
  std::string url;
  std::string signature;
};

std::expected<ManifestOffer, std::string> parse_manifest(std::string_view text) {
  const auto no_json = std::string("Manifest ist kein gültiges JSON");
  if (json_too_deep(text, kMaxManifestDepth)) return std::unexpected(no_json);
  // The last argument turns exceptions off, so broken JSON comes back as a discarded value.
  const auto j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(no_json);
  if (!j.is_object()) return std::unexpected(std::string("Manifest ist kein JSON-Objekt"));
  ManifestOffer offer;
  const auto version = j.find("version");
  if (version == j.end() || !version->is_string()) return std::unexpected(std::string("Manifest nennt keine Version"));
  offer.version_text = version->get<std::string>();
  auto parsed = SemVer::parse(offer.version_text);
  if (!parsed) return std::unexpected(fmt::format("Manifest nennt keine gültige Version ({})", parsed.error()));
  offer.version = *parsed;
  // Notes are optional: missing or null leaves them empty, any other type than text refuses the
  // manifest.
  if (const auto notes = j.find("notes"); notes != j.end() && !notes->is_null()) {
    if (!notes->is_string()) return std::unexpected(std::string("Manifest: \"notes\" ist kein Text"));
    offer.notes = notes->get<std::string>();
  }
  const auto package = j.find("package");
  if (package == j.end() || !package->is_object()) return std::unexpected(std::string("Manifest nennt kein Paket"));
  const auto url = package->find("url");
  // The package may lie on another origin than the manifest. fetch then binds the download's
  // redirects to the package address's own origin.
  if (url == package->end() || !url->is_string() || !web_origin(url->get<std::string>())) {
    return std::unexpected(std::string("Manifest nennt keine gültige Paketadresse"));
  }
  offer.url = url->get<std::string>();
  const auto signature = package->find("signature");
  // Only presence is tested here; install_now reads the signature's format before it downloads.
  if (signature == package->end() || !signature->is_string() || signature->get<std::string>().empty()) {
    return std::unexpected(std::string("Manifest nennt keine Signatur des Pakets"));
  }
  offer.signature = signature->get<std::string>();
  return offer;
}

// Sixteen random bytes as 32 hex digits, with the leading zero kept (10 gives "0a"). A failing
// random source throws rather than yielding a predictable handle.
std::string random_handle() {
  std::array<std::uint8_t, 16> bytes{};
  if (!kestavion_base::crypto::random_bytes(bytes)) throw std::runtime_error("random source failed");
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The floor of a package download's average rate (see kMinPackageBytesPerSecond); nullopt while
// the download keeps up, else the German reason.
class RateFloor {
 public:
  RateFloor(std::uint64_t bytes_per_second, std::chrono::milliseconds allowance)
      : bytes_per_second_(bytes_per_second), allowance_(allowance) {}

  // Each received byte earns time on top of the allowance. At 1000 bytes per second and an
  // allowance of 30 s, 60000 bytes earn 90 s in total, so the download is refused once more than
  // that has passed.
  std::optional<std::string> check(std::uint64_t received, std::optional<std::uint64_t> announced) const {
    // Zero switches the floor off and also keeps the division below from dividing by zero.
    if (bytes_per_second_ == 0) return std::nullopt;
    const auto elapsed = std::chrono::steady_clock::now() - begin_;
    const auto earned = allowance_ + std::chrono::milliseconds(received * 1000 / bytes_per_second_);
    if (elapsed <= earned) return std::nullopt;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    const auto amount = announced ? fmt::format("{} von {} Bytes", received, *announced) : fmt::format("{} Bytes", received);
    return fmt::format("Paket kommt zu langsam an ({} in {} s, nötig sind mindestens {}/s)", amount, seconds,
                       size_text(bytes_per_second_));
  }

 private:
  // The clock starts with the object, so the time spent connecting and following redirects counts
  // against the allowance.
  std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
  std::uint64_t bytes_per_second_;
  std::chrono::milliseconds allowance_;
};

// write may take only part of the data, so the rest is offered again; an interrupted call is
// repeated. A result of zero counts as failure, which keeps the loop from spinning.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string package_file_name(std::string_view url) {
  auto path = url.substr(0, url.find_first_of("?#"));
  if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    const auto slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  std::string name;
  for (char c : path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1)) {
    // isalnum is undefined for negative values, which a plain char can hold. No slash gets through
    // the filter, so the name cannot lead out of the download folder.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '.' || c == '-' || c == '_') name += c;
  }
  // Cut from the front so that the file extension survives. The cut can leave a dot in front, so
  // the test for one has to come after it.
  if (name.size() > 100) name.erase(0, name.size() - 100);
  // No hidden file, and no "." or "..".
  if (name.empty() || name.front() == '.') return "kestavion-update";
  return name;
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  if (location.empty() || location.find_first_of(" \t\r\n\\") != std::string_view::npos) return std::nullopt;
  const auto lower = kestavion_base::utf::ascii_lower(location.substr(0, 8));
  if (lower.starts_with("http://") || lower.starts_with("https://")) return std::string(location);
  const auto sep = base.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  if (location.starts_with("//")) return std::string(base.substr(0, sep + 1)) + std::string(location);
  // npos when the base has no path; root is then the whole base and dir starts as "/".
  const auto path_start = base.find('/', sep + 3);
  const auto root = base.substr(0, path_start);  // scheme://authority
  if (location.front() == '/') return std::string(root) + std::string(location);
  // A colon before the first slash, question mark or hash marks a scheme, as in "mailto:x"; in
  // "a/b:c" it belongs to the path.
  if (location.find(':') < location.find_first_of("/?#")) return std::nullopt;  // another scheme
  std::string_view dir = path_start == std::string_view::npos ? std::string_view("/") : base.substr(path_start);
  dir = dir.substr(0, dir.find_first_of("?#"));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return std::string(root) + std::string(dir) + std::string(location);
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)), pubkey_(options_.pubkey) {
  if (options_.temp_root.empty()) options_.temp_root = default_temp_root();
  auto client = http::Client::build({.timeout = options_.check_timeout,
                                     .connect_timeout = options_.connect_timeout,
                                     .max_body_bytes = kMaxErrorBody});
  // A client that cannot be built does not fail the constructor; the reason is kept, and each
  // check or install that needs the client reports it.
  if (client) client_ = std::move(*client);
  else client_error_ = client.error().display();
}

Updater::~Updater() { stop(); }

void Updater::set_public_key(std::string setting) { pubkey_.set(std::move(setting)); }

// Must not run on a worker, which includes the done and event callbacks it calls: a thread cannot
// join itself.
void Updater::stop() {
  // Comes before the threads are taken out: launch tests it under the same lock, so no worker can
  // start afterwards. Running transfers hold the token too, so they can end early and keep the
  // joins short.
  stop_.request_stop();
  std::jthread a, b;
  {
    std::lock_guard lock(workers_m_);
    a = std::move(check_thread_);
    b = std::move(install_thread_);
  }
  // Joined outside the lock: a worker takes it once more on its way out.
  if (a.joinable()) a.join();
  if (b.joinable()) b.join();
}

// Starts body on its own thread unless that kind of job is already running or stop was requested.
// The body must clear busy under workers_m_ when its work is over, or no further job of that kind
// starts.
bool Updater::launch(std::jthread& worker, bool& busy, std::function<void()> body) {
  std::lock_guard lock(workers_m_);
  if (busy || stop_.stop_requested()) return false;
  // A finished worker is at most handing over its outcome; it needs no lock for that.
  if (worker.joinable()) worker.join();
  // Set while the lock is held and before the thread exists, so the worker's own reset cannot come
  // first.
  busy = true;
  worker = std::jthread([body = std::move(body)] {
    pthread_setname_np(pthread_self(), "kv-updater");
    body();
  });
  return true;
}

void Updater::check(Done done) {
  // done is copied into the worker, not moved, because the refusal below still needs it. It runs
  // on the worker after a check, but on the caller's thread when none was started.
  const bool started = launch(check_thread_, checking_, [this, done] {
    auto out = check_now();
    {
      std::lock_guard lock(workers_m_);
      // Cleared before done is called, so a caller that reacts to the answer is not told that a
      // check is still running.
      checking_ = false;
    }
    done(std::move(out));
  });
  if (!started) done(std::unexpected(std::string("Update-Prüfung läuft bereits")));
}

void Updater::download_and_install(std::string handle, std::string version, EventSink events, Done done) {
  // Checks and installs have separate flags and threads, so one of each can run at the same time;
  // they meet only in offer_.
  const bool started = launch(install_thread_, installing_, [this, handle, version, events, done] {
    auto out = install_now(handle, version, events);
    {
      std::lock_guard lock(workers_m_);
      installing_ = false;
    }
    done(std::move(out));
  });
  if (!started) done(std::unexpected(std::string("Ein Update wird bereits installiert")));
}

Updater::Outcome Updater::check_now() {
  // Every failure of a check leaves through here, so the log holds the bare reason and the page
  // gets it with the common prefix. An earlier offer stays valid after a failed check.
  const auto fail = [](const std::string& why) -> Outcome {
    kestavion_base::log::warn(kTarget, "update check failed", {{"error", why}});
    return std::unexpected("Update-Prüfung fehlgeschlagen: " + why);
  };
  if (!client_) return fail(client_error_);
  std::string text;
  auto fetched = fetch(*client_, options_.endpoint,
                       {.what = "Manifest", .max_bytes = kMaxManifestBytes, .timeout = options_.check_timeout},
                       stop_.get_token(), {.start = nullptr, .piece = [&](std::string_view piece) -> std::optional<std::string> {
                         text.append(piece);
                         return std::nullopt;
                       }});
  if (!fetched) return fail(fetched.error());
  auto manifest = parse_manifest(text);
  if (!manifest) return fail(manifest.error());
  // An equal or older version is no update. Clearing the offer makes handles given out earlier
  // stale, and the null result tells the page there is nothing to install.
  if (precedence(manifest->version, options_.current) <= 0) {
    offer_.set(std::nullopt);
    kestavion_base::log::info(kTarget, "no newer version", {{"offered", manifest->version_text}, {"running", options_.current_text}});
    return Json(nullptr);
  }
  // Comparing, replacing and reading the handle happen in one write call, so the returned handle
  // belongs to the offer just compared.
  const auto handle = offer_.write([&](std::optional<Offer>& offer) {
    // The same offer again keeps its handle, so a page that holds it can still install it.
    const bool same = offer && offer->version == manifest->version_text && offer->notes == manifest->notes &&
                      offer->url == manifest->url && offer->signature == manifest->signature;
    // Any difference, even in the notes alone, brings a new handle, and an install request with
    // the old one is then refused as stale.
    if (!same) offer = Offer{random_handle(), manifest->version_text, manifest->notes, manifest->url, manifest->signature};
    return offer->handle;
  });
  kestavion_base::log::info(kTarget, "update offered", {{"version", manifest->version_text}});
  Json out;
  out["version"] = manifest->version_text;
  out["current_version"] = options_.current_text;
  out["body"] = manifest->notes;
  out["handle"] = handle;
  return out;
}

Updater::Outcome Updater::install_now(const std::string& handle, const std::string& version, const EventSink& events) {
  const auto fail = [](std::string why) -> Outcome {
    kestavion_base::log::warn(kTarget, "update not installed", {{"error", why}});
    return std::unexpected(std::move(why));
  };
  // Works on a copy, so a check that replaces the offer during the download does not change the
  // address or signature used here.
  const auto offer = offer_.get();
  // Both must match, so what gets installed is the version the page was shown.
  if (!offer || offer->handle != handle || offer->version != version) return fail(kStale);

  // Key and signature are read before anything is downloaded; the check itself follows the download.
  auto verifier = minisign::Verifier::from_setting(pubkey_.get());
  if (!verifier) return fail("Update abgelehnt: " + verifier.error().display());
  if (auto sig = minisign::parse_signature(offer->signature); !sig) return fail("Update abgelehnt: " + sig.error().display());
  if (!client_) return fail("Download fehlgeschlagen: " + client_error_);

  // Until keep is called, every return below destroys this object and with it the folder and the
  // partial package.
  auto folder = UpdateFolder::create(options_.temp_root);
  if (!folder) return fail("Download fehlgeschlagen: " + folder.error());
  const auto file = folder->path() / package_file_name(offer->url);
  // O_EXCL demands a new file and O_NOFOLLOW refuses a link, so the download never writes into
  // something that already exists.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("Download fehlgeschlagen: Paket kann nicht angelegt werden: {}", std::strerror(errno)));

  std::uint64_t received = 0, unreported = 0;
  std::optional<std::uint64_t> announced;
  auto last_report = std::chrono::steady_clock::now();
  const auto report = [&] {
    // Nothing new means no event. The reported chunk lengths therefore add up to the bytes
    // received once the last call has been made.
    if (unreported == 0) return;
    events(Json{{"event", "Progress"}, {"data", {{"chunk_length", unreported}}}});
    unreported = 0;
    last_report = std::chrono::steady_clock::now();
  };
  const RateFloor floor(options_.min_package_bytes_per_second, options_.package_rate_allowance);
  FetchSink sink;
  sink.start = [&](std::optional<std::uint64_t> length) -> std::optional<std::string> {
    announced = length;
    events(Json{{"event", "Started"}, {"data", {{"content_length", length ? Json(*length) : Json(nullptr)}}}});
    return std::nullopt;
  };
  sink.piece = [&](std::string_view piece) -> std::optional<std::string> {
    // Written before it is counted, so received holds only bytes the file took. A returned text
    // ends the transfer through fetch's refusal.
    if (!write_all(fd, piece)) return fmt::format("Paket kann nicht gespeichert werden: {}", std::strerror(errno));
    received += piece.size();
    unreported += piece.size();
    // Whichever comes first: two quick pieces of 40960 and 30720 bytes go out as one event of
    // 71680, while a slow trickle is still reported about every 100 ms as pieces arrive.
    if (unreported >= kProgressBytes || std::chrono::steady_clock::now() - last_report >= kProgressEvery) report();
    // Runs only when a piece arrives; a connection that falls silent is left to the stall timeout.
    return floor.check(received, announced);
  };
  auto fetched = fetch(*client_, offer->url,
                       {.what = "Paket", .max_bytes = options_.max_package_bytes, .timeout = std::chrono::milliseconds(0),
                        .stall = options_.stall_timeout},
                       stop_.get_token(), sink);
  // Flushed and closed before any result is judged, so the descriptor is released on every path
  // and the file is complete on disk before it is verified.
  const bool saved = ::fsync(fd) == 0;
  // Kept now because close may change errno.
  const int save_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!fetched) return fail("Download fehlgeschlagen: " + fetched.error());
  // Applies only when the server announced a length.
  if (announced && received != *announced) {
    return fail(fmt::format("Download fehlgeschlagen: Paket unvollständig ({} von {} Bytes)", received, *announced));
  }
  if (!saved || !closed) {
    return fail(fmt::format("Download fehlgeschlagen: Paket kann nicht gespeichert werden: {}", std::strerror(save_errno)));
  }
  // Sends the rest that stayed below both thresholds, so the last progress comes before
  // "Finished".
  report();
  events(Json{{"event", "Finished"}});

  // Only the verified file is started, from the folder nobody else can write to.
  if (auto trusted = verifier->verify_file(offer->signature, file); !trusted) {
    return fail("Update abgelehnt: " + trusted.error().display());
  }
  // If the start fails, the folder goes but the offer stays, so the page can try again with the
  // same handle.
  if (auto started = kestavion_platform::installer::start(file, {}); !started) {
    return fail("Installationsprogramm konnte nicht gestartet werden: " + started.error());
  }
  folder->keep();  // the installer runs from there once the program has ended
  // Cleared only if it is still the offer just installed; a check during the download may have
  // stored another, which must survive.
  offer_.write([&](std::optional<Offer>& o) {
    if (o && o->handle == handle) o.reset();
  });
  kestavion_base::log::info(kTarget, "update verified, installer started", {{"version", version}, {"bytes", received}});
  return Json(nullptr);
}

// ---- the shell's side ---------------------------------------------------------------------

Updater& Core::updater_facility() {
  // Built on first use from the context as it is then; of the configured endpoints only the first
  // is used.
  if (!updater) {
    UpdaterOptions o;
    o.endpoint = context.updater.endpoints.empty() ? std::string() : context.updater.endpoints.front();
    o.pubkey = context.updater.pubkey;
    o.current = context.package.version;
    o.current_text = context.version;
    updater = std::make_unique<Updater>(std::move(o));
  }
  return *updater;
}

void Core::run_updater_command(const std::string& command, const Json& args, const Reply& reply,
                               const std::weak_ptr<BridgeSession>& session) {
  // Turns the outcome into the page's reply. It can run on an updater thread, or on the caller's
  // when the job was refused.
  auto done = [reply](Updater::Outcome out) {
    if (out) reply.resolve(std::move(*out));
    else reply.reject(std::move(out.error()));
  };
  // A check takes no arguments. Any other command goes on as an install and must bring a handle
  // and a version as text.
  if (command == "check") return updater_facility().check(std::move(done));
  const std::string name = "updater." + command;
  auto handle = require_string(args, "handle", name);
  if (!handle) return (void)reply.reject(handle.error());
  auto version = require_string(args, "version", name);
  if (!version) return (void)reply.reject(version.error());
  // The events travel the network thread's queue ahead of the reply, so the page sees them first.
  auto events = [this, session](Json event) {
    // The frame is built on the updater thread and only sent on the network thread. The session is
    // held weakly: if the page is gone, its events are dropped while the download goes on.
    boost::asio::post(io, [session, frame = event_frame(kDownloadEvent, event)]() mutable {
      if (auto s = session.lock()) s->send(std::move(frame));
    });
  };
  updater_facility().download_and_install(std::move(*handle), std::move(*version), std::move(events), std::move(done));
}

}  // namespace kestavion_shell::detail
