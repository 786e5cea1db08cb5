#pragma once
// The persona server client: asks the API server for the persona list of one channel, and lets
// the caller revalidate a list it already holds by its entity tag.
//
//   kestavion_persona::PersonaClient client(api_base, "stable", api_key);
//   client.set_last_etag(cached.etag);
//   auto outcome = client.fetch_personas();       // NotModified, Fresh{etag, personas}, or PersonaError
//   if (!outcome) log(outcome.error().display()); // "network: ...", "server returned status 500: ..."
//
// One GET on "<api base without trailing slashes>/api/v1/personas" with Authorization,
// X-Kestavion-Channel and (when a tag is stored) If-None-Match, under one total time-out of 10 s
// that covers the body too. A fetch blocks the calling thread; a client may be used from several
// threads at once. Log target: "kestavion_persona::server_client".
#include "kestavion_base/http.hpp"
#include "kestavion_persona/persona.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestavion_persona {

// The error of the persona client and of the persona cache.
struct PersonaError {
  enum class Kind {
    Network,       // "network: {detail}"
    CacheDecrypt,  // "cache decrypt: {detail}"
    Status,        // "server returned status {status}: {body}"
  };
  Kind kind = Kind::Network;
  std::string detail;
  std::uint16_t status = 0;
  std::string body;

  static PersonaError network(std::string detail) { return {Kind::Network, std::move(detail), 0, {}}; }
  static PersonaError cache_decrypt(std::string detail) { return {Kind::CacheDecrypt, std::move(detail), 0, {}}; }
  static PersonaError status_error(std::uint16_t status, std::string body) { return {Kind::Status, {}, status, std::move(body)}; }

  std::string display() const;

  bool operator==(const PersonaError&) const = default;
};

// The server confirmed the list belonging to the tag that was sent.
struct NotModified {
  bool operator==(const NotModified&) const = default;
};

// The complete current list in the server's order, and its tag.
struct Fresh {
  std::string etag;
  std::vector<Persona> personas;

  bool operator==(const Fresh&) const = default;
};

using FetchOutcome = std::variant<NotModified, Fresh>;

// Answer bodies above this size are refused unread (a list of built-in size is about 40 KiB).
inline constexpr std::size_t kMaxPersonaBodyBytes = 8 * 1024 * 1024;

struct PersonaClientOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(10);  // the whole request, body included
};

class PersonaClient {
 public:
  // Never fails: a client that cannot be built, an unusable address or key show on the first fetch.
  PersonaClient(std::string api_url, std::string channel, std::string api_key, PersonaClientOptions options = {});

  // Replaces the stored tag (sent as If-None-Match by the next fetch).
  void set_last_etag(std::string etag) const;
  std::optional<std::string> last_etag() const;

  // NotModified (status 304; the stored tag stays), Fresh (every entry read; its tag is stored),
  // or an error (the stored tag stays). Header values holding a control character (below 0x20
  // other than TAB, or 0x7F) make the request invalid: it is not sent.
  std::expected<FetchOutcome, PersonaError> fetch_personas() const;

  // The request a fetch with this tag sends (the client's own header x-kestavion-version goes along).
  std::expected<kestavion_base::http::Request, PersonaError> build_request(const std::optional<std::string>& etag) const;

  const std::string& api_url() const { return api_url_; }
  const std::string& channel() const { return channel_; }

 private:
  struct State;
  std::string api_url_;
  std::string channel_;
  std::string api_key_;
  std::expected<kestavion_base::http::Client, kestavion_base::http::HttpError> http_;
  std::shared_ptr<State> state_;
};

}  // namespace kestavion_persona
