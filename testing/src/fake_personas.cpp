/*
 * Builds persona configurations as JSON and serves them as a catalog with an etag. A
 * FakePersonaCatalog keeps its catalog behind a mutex in shared state, and its copies, including
 * the one inside the request handler, refer to that same state. A test can therefore replace the
 * catalog through the returned object while the server is running, and the next request is
 * answered from the new one.
 */
#include "kestavion_testing/fake_personas.hpp"

namespace kestavion_testing {

using nlohmann::ordered_json;

ordered_json persona_entry(std::string_view slug, ordered_json config) {
  return ordered_json{{"slug", slug}, {"config", std::move(config)}};
}

Reply persona_list_reply(std::string_view etag, const ordered_json& entries) {
  return Reply::json(ordered_json{{"etag", etag}, {"personas", entries}});
}

// The rewrite flag switches several fields together. When it is false, the provider becomes
// "noop", the model and system prompt are empty, and max_tokens is null rather than 800.
ordered_json persona_config(std::string_view id, std::string_view name, bool rewrite, std::string_view mode) {
  ordered_json rw = {{"enabled", rewrite},
                     {"provider", rewrite ? "mistral" : "noop"},
                     {"model", rewrite ? "mistral-small-latest" : ""},
                     {"system_prompt", rewrite ? "Korrigiere nur Tippfehler und Grammatik." : ""},
                     {"user_template", "{raw}"},
                     {"temperature", 0.0},
                     {"max_tokens", rewrite ? ordered_json(800) : ordered_json(nullptr)},
                     {"few_shot", ordered_json::array()}};
  return ordered_json{{"persona", {{"id", id}, {"name", name}, {"description", "Vom Testserver."}}},
                      {"stt", {{"provider", "mistral_voxtral"}, {"model", "voxtral-mini-latest"}, {"language", "auto"}}},
                      {"rewrite", std::move(rw)},
                      {"output", {{"mode", mode}}}};
}

PersonaCatalog default_persona_catalog() {
  ordered_json entries = ordered_json::array();
  entries.push_back(persona_entry("standard", persona_config("standard", "Standard (Server)", true)));
  entries.push_back(persona_entry("roh", persona_config("roh", "Roh (Server)", false)));
  // The double quotes belong to the etag, as in an HTTP entity tag. The If-None-Match comparison
  // covers the whole string, so a client must send them back too.
  return PersonaCatalog{"\"fake-v1\"", std::move(entries)};
}

FakePersonaCatalog::FakePersonaCatalog(PersonaCatalog catalog) : state_(std::make_shared<State>()) {
  state_->catalog = std::move(catalog);
}

void FakePersonaCatalog::set(PersonaCatalog catalog) {
  std::lock_guard lock(state_->mutex);
  state_->catalog = std::move(catalog);
}

PersonaCatalog FakePersonaCatalog::get() const {
  std::lock_guard lock(state_->mutex);
  return state_->catalog;
}

Reply FakePersonaCatalog::answer(const RecordedRequest& request) const {
  // Works on one copy taken under the lock, so the etag and the entries in a reply come from the
  // same catalog even if set() runs meanwhile.
  const PersonaCatalog catalog = get();
  if (request.header("If-None-Match") == catalog.etag) return Reply::status_only(304);
  return persona_list_reply(catalog.etag, catalog.entries);
}

FakeApiServer::Handler FakePersonaCatalog::handler() const {
  // Captures a copy of the object, not a pointer to it. The copy shares the state, so the handler
  // stays usable after the original is destroyed and still sees later set() calls.
  return [catalog = *this](const RecordedRequest& request) { return catalog.answer(request); };
}

FakePersonaCatalog serve_personas(FakeApiServer& server, PersonaCatalog catalog) {
  FakePersonaCatalog served(std::move(catalog));
  server.set_handler("GET", kPersonasPath, served.handler());
  return served;
}

}  // namespace kestavion_testing
