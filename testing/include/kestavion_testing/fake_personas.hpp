#pragma once
// The persona endpoint of the fake API server: GET /api/v1/personas.
//
// Every FakeApiServer serves a default catalog there; a test installs its own and changes it as
// the "server" publishes new lists:
//
//   FakeApiServer server;
//   auto catalog = serve_personas(server, {"\"v1\"", entries});   // 200 {"etag","personas"}
//   ... a request with If-None-Match: "v1" gets 304 without a body ...
//   catalog.set({"\"v2\"", other_entries});                        // the next request gets v2
//
// Scripted answers (server.script("GET", kPersonasPath, {...})) come before the catalog, for
// status codes, delays, dropped connections and slow bodies (Reply::trickle).
#include "kestavion_testing/fake_api_server.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kestavion_testing {

inline constexpr std::string_view kPersonasPath = "/api/v1/personas";

struct PersonaCatalog {
  std::string etag;
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();  // [{"slug", "config"}, ...]
};

// A persona's configuration as the server sends it: rewriting with the chat model or not, and the
// output mode ("clipboard" pastes, "sendinput" types).
nlohmann::ordered_json persona_config(std::string_view id, std::string_view name, bool rewrite,
                                      std::string_view mode = "clipboard");
// {"slug": slug, "config": config}
nlohmann::ordered_json persona_entry(std::string_view slug, nlohmann::ordered_json config);
// The list answer: 200 with {"etag": etag, "personas": entries}.
Reply persona_list_reply(std::string_view etag, const nlohmann::ordered_json& entries);
// Two small personas ("standard" rewriting, "roh" not) under the etag "\"fake-v1\"".
PersonaCatalog default_persona_catalog();

// The catalog behind the endpoint; copies share it.
class FakePersonaCatalog {
 public:
  explicit FakePersonaCatalog(PersonaCatalog catalog = default_persona_catalog());

  void set(PersonaCatalog catalog);
  PersonaCatalog get() const;
  // 304 without a body when the request's If-None-Match equals the etag, else the list.
  Reply answer(const RecordedRequest& request) const;
  FakeApiServer::Handler handler() const;

 private:
  struct State {
    mutable std::mutex mutex;
    PersonaCatalog catalog;
  };
  std::shared_ptr<State> state_;
};

// Installs a catalog as the endpoint's handler and returns it.
FakePersonaCatalog serve_personas(FakeApiServer& server, PersonaCatalog catalog = default_persona_catalog());

}  // namespace kestavion_testing
