/*
 * Fetches the persona list with a conditional GET and reports each failure as a PersonaError
 * value. fetch_personas takes the remembered etag, build_request turns it into If-None-Match, and
 * the answer is either NotModified or a body read in two stages: read_response for the envelope,
 * then persona_from_json for each config. The etag sits behind a mutex in State, and a fetch
 * replaces it only after the whole list has parsed.
 */
#include "kestavion_persona/server_client.hpp"

#include "json_members.hpp"

#include "kestavion_base/app_version.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_base/strict_json.hpp"
#include "kestavion_base/utf.hpp"

#include <fmt/format.h>

#include <mutex>

namespace kestavion_persona {

namespace http = kestavion_base::http;
namespace sj = kestavion_base::strict_json;
namespace klog = kestavion_base::log;

namespace {

constexpr std::string_view kTarget = "kestavion_persona::server_client";

// Tab passes because header values may contain it, and bytes from 0x80 up pass so that UTF-8 text
// is not refused. CR and LF are caught, which keeps a value from ending its header line early.
bool has_control_byte(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

// The config is borrowed from the parsed document, so an entry must not outlive it; fetch_personas
// keeps doc alive until the last config is read.
struct Entry {
  std::string slug;
  const sj::Value* config = nullptr;
};

struct ApiResponse {
  std::string etag;
  std::vector<Entry> entries;
};

// Stops at the first member that does not fit. The configs are passed on unread, so that a later
// failure can be reported with the slug of its entry.
std::expected<ApiResponse, sj::Error> read_response(const sj::Value& doc) {
  auto top = detail::members_of<2>(doc, "struct PersonaApiResponse", {"etag", "personas"});
  if (!top) return std::unexpected(top.error());
  const auto& [etag, personas] = *top;
  if (!etag->is_string()) return std::unexpected(sj::invalid_type(*etag, "a string"));
  if (!personas->is_array()) return std::unexpected(sj::invalid_type(*personas, "a sequence"));
  ApiResponse out{etag->as_string(), {}};
  out.entries.reserve(personas->items().size());
  for (const auto& item : personas->items()) {
    auto entry = detail::members_of<2>(item, "struct PersonaApiEntry", {"slug", "config"});
    if (!entry) return std::unexpected(entry.error());
    const auto& [slug, config] = *entry;
    if (!slug->is_string()) return std::unexpected(sj::invalid_type(*slug, "a string"));
    out.entries.push_back(Entry{slug->as_string(), config});
  }
  return out;
}

}  // namespace

std::string PersonaError::display() const {
  switch (kind) {
    case Kind::Network: return "network: " + detail;
    case Kind::CacheDecrypt: return "cache decrypt: " + detail;
    case Kind::Status: return fmt::format("server returned status {}: {}", status, body);
  }
  return detail;
}

struct PersonaClient::State {
  mutable std::mutex mutex;
  std::optional<std::string> last_etag;
};

// A failed client build does not throw here: http_ keeps the error, and fetch_personas returns it
// as a network error.
PersonaClient::PersonaClient(std::string api_url, std::string channel, std::string api_key, PersonaClientOptions options)
    : api_url_(std::move(api_url)),
      channel_(std::move(channel)),
      api_key_(std::move(api_key)),
      http_(http::Client::build(
          {.default_headers = {{"x-kestavion-version", std::string(kestavion_base::APP_VERSION)}},
           .timeout = options.timeout,
           .max_body_bytes = kMaxPersonaBodyBytes})),
      state_(std::make_shared<State>()) {}

// Can be const because it changes the State behind the pointer and not the client itself.
void PersonaClient::set_last_etag(std::string etag) const {
  std::lock_guard lock(state_->mutex);
  state_->last_etag = std::move(etag);
}

std::optional<std::string> PersonaClient::last_etag() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_etag;
}

std::expected<http::Request, PersonaError> PersonaClient::build_request(const std::optional<std::string>& etag) const {
  std::string_view base = api_url_;
  while (base.ends_with('/')) base.remove_suffix(1);
  http::Request req{.method = http::Method::Get, .url = std::string(base) + "/api/v1/personas"};
  req.headers.push_back({"Authorization", "Bearer " + api_key_});
  req.headers.push_back({"X-Kestavion-Channel", channel_});
  if (etag) req.headers.push_back({"If-None-Match", *etag});
  // The values are not shown: the first one carries the account key.
  if (has_control_byte(req.url)) return std::unexpected(PersonaError::network("invalid request: control character in url"));
  for (const auto& h : req.headers) {
    if (has_control_byte(h.value)) {
      return std::unexpected(PersonaError::network(fmt::format("invalid request: control character in header {}", h.name)));
    }
  }
  return req;
}

std::expected<FetchOutcome, PersonaError> PersonaClient::fetch_personas() const {
  const std::optional<std::string> etag = last_etag();
  auto req = build_request(etag);
  if (!req) return std::unexpected(req.error());
  klog::debug(kTarget, "fetching personas", {{"url", req->url}, {"channel", channel_}, {"has_etag", etag.has_value()}});
  if (!http_) return std::unexpected(PersonaError::network(http_.error().display()));

  auto res = http_->send(*req);
  if (!res) return std::unexpected(PersonaError::network(res.error().display()));
  // Tested ahead of the success check so that 304 becomes an outcome and not a status error. It is
  // returned even if no etag was sent, so the caller must cope with having no list.
  if (res->status == 304) {
    klog::info(kTarget, "personas endpoint returned 304 Not Modified");
    return NotModified{};
  }
  if (!res->success()) {
    return std::unexpected(PersonaError::status_error(static_cast<std::uint16_t>(res->status), res->quoted_body()));
  }

  const auto json_error = [](std::string_view why) { return PersonaError::network(fmt::format("json parse: {}", why)); };
  // A body that could not be taken over properly is refused before parsing, and it counts as a
  // parse failure like the two below.
  if (res->body_error) return std::unexpected(json_error(*res->body_error));
  auto doc = sj::parse(res->body);
  if (!doc) return std::unexpected(json_error(doc.error().display()));
  auto body = read_response(*doc);
  if (!body) return std::unexpected(json_error(body.error().display()));

  klog::info(kTarget, "fetched personas", {{"count", body->entries.size()}, {"etag", body->etag}});
  std::vector<Persona> personas;
  personas.reserve(body->entries.size());
  for (const auto& entry : body->entries) {
    // A repeated key takes its last value here, unlike in the TOML form, which rejects it. One
    // persona that fails refuses the whole list.
    auto persona = persona_from_json(*entry.config, DuplicateKeys::LastWins);
    if (!persona) {
      return std::unexpected(PersonaError::network(fmt::format("persona '{}' parse: {}", entry.slug, persona.error())));
    }
    personas.push_back(std::move(*persona));
  }
  // Stored only now: with the etag of a refused list, the next request could be answered by 304
  // and the list would not be sent again. The etag is copied here before the next line moves it
  // out.
  set_last_etag(body->etag);
  return Fresh{std::move(body->etag), std::move(personas)};
}

}  // namespace kestavion_persona
