/*
 * Checks how the persona client turns an HTTP exchange into an outcome, an error and a remembered
 * tag. Replies are scripted on an in-process fake server, a client is built on that server's base
 * URL, and fetch_personas() runs against it. The tests then look at the returned value, at
 * last_etag() and at what the server or the log capture recorded. The remembered tag is the state
 * that carries over between fetches of one client: a fresh list replaces it, while 304, error
 * statuses, unreadable bodies and transport failures leave it as it was. Scripts and log captures
 * have to be in place before the fetch they concern.
 */
#include "kestavion_persona/builtins.hpp"
#include "kestavion_persona/server_client.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_testing/fake_personas.hpp"
#include "kestavion_testing/ports.hpp"

#include <gtest/gtest.h>

using namespace kestavion_persona;
using namespace kestavion_testing;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace klog = kestavion_base::log;

namespace {

// Goes through text and back, so the tests get an editable JSON value from which keys can be
// erased or changed before it is served.
ordered_json config_of(const Persona& p) { return ordered_json::parse(kestavion_base::json::dump(persona_to_json(p))); }

// Gives a JSON array of the entries, also when there is just one, because the list is passed as a
// typed value.
ordered_json entries(std::initializer_list<ordered_json> list) { return ordered_json(list); }

// Flattens error, NotModified and Fresh into one line, so a table row can state any outcome as
// plain text. The error has to be tested first, since *r is valid only on success.
std::string describe(const std::expected<FetchOutcome, PersonaError>& r) {
  if (!r) return r.error().display();
  if (std::holds_alternative<NotModified>(*r)) return "not modified";
  const auto& fresh = std::get<Fresh>(*r);
  return fmt::format("fresh {} ({} personas)", fresh.etag, fresh.personas.size());
}

}  // namespace

// What each answer of the server becomes, and what tag the client keeps afterwards.
TEST(PersonaClient, OutcomeOfEachAnswer) {
  const ordered_json roh = config_of(builtin_personas()[0]);
  ordered_json no_stt = roh;
  no_stt.erase("stt");
  // 400 bytes of balanced brackets. The parser gives up at the 128th opening bracket, hence column
  // 128 in the expected text, long before the closing half.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    Reply reply;
    std::string expected;  // the start of describe() of the outcome
    // No tag and an empty tag are different states: a fresh list with an empty tag replaces "old"
    // by "", not by nullopt.
    std::optional<std::string> kept;
  };
  // The columns in the expected texts can be counted in the bodies: in the doubled etag body the
  // second key ends at column 18, and in the body without a slug the entry's closing brace is
  // column 37. A 204 goes down the JSON path like a 200, so its empty body fails at column 0. One
  // bad persona among three refuses the whole list, and the tag "v2" that came with it is not
  // taken over.
  const Case cases[] = {
      {"list", std::nullopt, persona_list_reply("\"v1\"", entries({persona_entry("roh", roh)})), "fresh \"v1\" (1 personas)", "\"v1\""},
      {"empty list and empty tag", "\"old\"", persona_list_reply("", ordered_json::array()), "fresh  (0 personas)", ""},
      {"304", "\"old\"", Reply::status_only(304), "not modified", "\"old\""},
      {"304 without a tag", std::nullopt, Reply::status_only(304), "not modified", std::nullopt},
      {"404", "\"old\"", Reply::text(404, "nicht da"), "server returned status 404: nicht da", "\"old\""},
      {"500 with invalid UTF-8", std::nullopt, Reply::text(500, "kaputt \xff!"), "server returned status 500: kaputt \xEF\xBF\xBD!", std::nullopt},
      {"huge error body", std::nullopt, Reply::text(502, std::string(5000, 'x')),
       "server returned status 502: " + std::string(1024, 'x') + "… [shortened from 5000 bytes]", std::nullopt},
      {"204", "\"old\"", Reply::status_only(204), "network: json parse: EOF while parsing a value at line 1 column 0", "\"old\""},
      {"HTML", "\"old\"", Reply::text(200, "<html></html>", "text/html"), "network: json parse: expected value at line 1 column 1", "\"old\""},
      {"deep nesting", std::nullopt, Reply::text(200, deep), "network: json parse: recursion limit exceeded at line 1 column 128", std::nullopt},
      {"array body", std::nullopt, Reply::text(200, "[]"), "network: json parse: invalid type: sequence, expected struct PersonaApiResponse at line 1 column 2", std::nullopt},
      {"etag twice", std::nullopt, Reply::text(200, R"({"etag":"a","etag":"b","personas":[]})"),
       "network: json parse: duplicate field `etag` at line 1 column 18", std::nullopt},
      {"slug missing", std::nullopt, Reply::text(200, R"({"etag":"a","personas":[{"config":{}}]})"),
       "network: json parse: missing field `slug` at line 1 column 37", std::nullopt},
      {"second of three has no stt", "\"old\"",
       persona_list_reply("\"v2\"", entries({persona_entry("a", roh), persona_entry("b", no_stt), persona_entry("c", roh)})),
       "network: persona 'b' parse: missing field `stt` at line 1 column ", "\"old\""},
      {"extra keys", std::nullopt,
       Reply::text(200, R"({"x":1,"etag":"e","personas":[{"slug":"s","more":[{}],"config":)" + roh.dump() + "}]}"),
       "fresh e (1 personas)", "e"},
      {"dropped connection", "\"old\"", Reply::close_connection(), "network: ", "\"old\""},
      // A well-formed list above the size bound is refused unread.
      {"oversized body", "\"old\"", persona_list_reply(std::string(kMaxPersonaBodyBytes, 'e'), ordered_json::array()),
       "network: ", "\"old\""},
  };
  for (const auto& c : cases) {
    // A new server and client per row, so no tag or leftover reply reaches the next case.
    FakeApiServer server;
    server.script("GET", kPersonasPath, {c.reply});
    PersonaClient client(server.base_url(), "stable", "key");
    // Skipped for nullopt, because setting an empty string would be a stored tag.
    if (c.stored) client.set_last_etag(*c.stored);
    const auto got = describe(client.fetch_personas());
    // Compares just the start, since transport messages and the column inside a long config are
    // not fixed by the table.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.what << ": " << got;
    EXPECT_EQ(client.last_etag(), c.kept) << c.what;
  }
}

TEST(PersonaClient, ReadsConfigsAsGenericValues) {
  const ordered_json roh = config_of(builtin_personas()[0]);
  ordered_json with_tokens = roh;
  with_tokens["rewrite"]["max_tokens"] = 800;
  // A key given twice inside a config: the last one counts.
  const std::string twice = R"({"persona":{"id":"first","name":"A"},"persona":{"id":"second","name":"B"},)"
                            R"("stt":{"provider":"p","model":"m","language":"de"}})";
  FakeApiServer server;
  server.script("GET", kPersonasPath,
                {Reply::text(200, R"({"etag":"e","personas":[{"slug":"a","config":)" + with_tokens.dump() +
                                      R"(},{"slug":"b","config":)" + twice + "}]}")});
  // Has to exist before the fetch, or the "fetched personas" record would be missed.
  klog::ScopedCapture logs;
  auto r = PersonaClient(server.base_url(), "stable", "key").fetch_personas();
  ASSERT_TRUE(r) << r.error().display();
  const auto& fresh = std::get<Fresh>(*r);
  ASSERT_EQ(fresh.personas.size(), 2u);
  EXPECT_EQ(fresh.personas[0].rewrite.max_tokens, 800u);
  EXPECT_EQ(fresh.personas[1].persona.id, "second");
  ASSERT_TRUE(logs.contains(klog::Level::Info, "fetched personas", "kestavion_persona::server_client"));

  // A token count must be written as a non-negative integer: 800.0 and 4e2 are refused although
  // their values are whole, and -1 because of its sign.
  for (const char* tokens : {"800.0", "4e2", "-1"}) {
    ordered_json bad = roh;
    // The number is spliced into the serialized text, because a JSON value would not keep a
    // spelling such as 4e2. 17 is the length of "max_tokens":null with its quotes, so the config
    // used here must have that field as null; otherwise find() yields npos and replace() throws.
    server.script("GET", kPersonasPath,
                  {Reply::text(200, R"({"etag":"e","personas":[{"slug":"x","config":)" +
                                        std::string(bad.dump()).replace(bad.dump().find("\"max_tokens\":null"), 17,
                                                                        std::string("\"max_tokens\":") + tokens) +
                                        "}]}")});
    auto refused = PersonaClient(server.base_url(), "stable", "key").fetch_personas();
    ASSERT_FALSE(refused) << tokens;
    // The common prefix ends at "invalid " so that it fits both a wrong type and a wrong value.
    EXPECT_TRUE(refused.error().display().starts_with("network: persona 'x' parse: invalid ")) << refused.error().display();
  }
}

TEST(PersonaClient, RequestOnTheWire) {
  FakeApiServer server;
  klog::ScopedCapture logs;
  // Trailing slashes of the base address must all be dropped. If one survived, the path would
  // differ and fewer than three requests would be found under kPersonasPath.
  for (const std::string suffix : {"", "/", "///"}) {
    PersonaClient client(server.base_url() + suffix, "be ta", "");
    (void)client.fetch_personas();
  }
  const auto reqs = server.requests_to(kPersonasPath);
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.header("Authorization"), "Bearer");  // the server drops the trailing blank
    EXPECT_EQ(r.header("X-Kestavion-Channel"), "be ta");
    EXPECT_EQ(r.header("x-kestavion-version"), "0.7.2");
    // These clients are new and fetch once, so none of them has a tag to send.
    EXPECT_FALSE(r.header("If-None-Match"));
    EXPECT_FALSE(r.header("User-Agent"));
  }
  // The first record belongs to the pass with the empty suffix.
  const auto first = logs.records().front();
  EXPECT_EQ(first.message, "fetching personas");
  EXPECT_EQ(first.field("url"), server.base_url() + "/api/v1/personas");
  EXPECT_EQ(first.field("has_etag"), "false");

  // The tag goes back exactly as received, quotes and all.
  PersonaClient client(server.base_url(), "stable", "k");
  client.set_last_etag("\"quoted\"");
  (void)client.fetch_personas();
  // Index 3 is the fourth request, after the three from the loop.
  EXPECT_EQ(server.requests_to(kPersonasPath)[3].header("If-None-Match"), "\"quoted\"");
  // An empty tag gives the header with an empty value (the fake server does not record those).
  auto empty_tag = client.build_request(std::string());
  ASSERT_TRUE(empty_tag);
  // The tag's header is appended last, which is why back() finds it.
  EXPECT_EQ(empty_tag->headers.back(), (kestavion_base::http::Header{"If-None-Match", ""}));

  // The request's own headers, in order, with the values unchanged.
  auto req = PersonaClient(server.base_url() + "/", " beta ", "").build_request(std::string("t"));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->url, server.base_url() + "/api/v1/personas");
  ASSERT_EQ(req->headers.size(), 3u);
  // Looking at the built request shows the blank after "Bearer" that an empty key leaves, which
  // the recorded request no longer has. The version header seen on the wire is not among these
  // three, so it is added after build_request().
  EXPECT_EQ(req->headers[0], (kestavion_base::http::Header{"Authorization", "Bearer "}));
  EXPECT_EQ(req->headers[1], (kestavion_base::http::Header{"X-Kestavion-Channel", " beta "}));
  EXPECT_EQ(req->headers[2], (kestavion_base::http::Header{"If-None-Match", "t"}));
}

TEST(PersonaClient, ControlBytesAreNeverSent) {
  FakeApiServer server;
  struct Case {
    const char* what;
    std::string key, channel;
    // A NUL inside a tag needs the explicit length 3 in the table, as a bare literal would end at
    // "a".
    std::optional<std::string> etag;
    std::string header;
  };
  const Case cases[] = {
      {"line break in the key", "secret\nX-Evil: 1", "stable", std::nullopt, "Authorization"},
      {"carriage return in the key", "secret\r", "stable", std::nullopt, "Authorization"},
      {"control byte in the channel", "k", "sta\x01ble", std::nullopt, "X-Kestavion-Channel"},
      {"DEL in the stored tag", "k", "stable", "\"v\x7f\"", "If-None-Match"},
      {"NUL in the stored tag", "k", "stable", std::string("a\0b", 3), "If-None-Match"},
  };
  for (const auto& c : cases) {
    PersonaClient client(server.base_url(), c.channel, c.key);
    if (c.etag) client.set_last_etag(*c.etag);
    auto r = client.fetch_personas();
    ASSERT_FALSE(r) << c.what;
    // The message names the header but not its value, so the key does not end up in an error text.
    EXPECT_EQ(r.error().display(), "network: invalid request: control character in header " + c.header) << c.what;
    EXPECT_EQ(client.last_etag(), c.etag) << c.what;
  }
  // Zero requests shows that the refusal comes before anything is sent. This has to be checked
  // before the tab case below, which does reach the server.
  EXPECT_EQ(server.count(kPersonasPath), 0u);
  // A tab is no control character here.
  auto tab = PersonaClient(server.base_url(), "a\tb", "k").fetch_personas();
  EXPECT_TRUE(tab) << tab.error().display();
}

TEST(PersonaClient, TransportFailuresAndTheTotalTimeout) {
  // Nothing listens on this port, so the connection itself fails.
  auto down = PersonaClient("http://127.0.0.1:" + std::to_string(closed_port()), "stable", "k").fetch_personas();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, PersonaError::Kind::Network);

  auto bad_url = PersonaClient("not a url", "stable", "k").fetch_personas();
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().kind, PersonaError::Kind::Network);

  // The time-out covers the body: a head that arrives at once and a body that trickles in.
  FakeApiServer server;
  const auto list = persona_list_reply("\"v9\"", ordered_json::array());
  // The three replies are used up in order by the three fetches below: a slow list, a slow error
  // body, and a head that comes after 5 s against a time-out of 1 s.
  server.script("GET", kPersonasPath,
                {list.trickle(300ms), Reply::text(500, std::string(50, 'x')).trickle(300ms), list.after(5s)});
  PersonaClient client(server.base_url(), "stable", "k", {.timeout = 1s});
  client.set_last_etag("\"v1\"");
  auto slow_list = client.fetch_personas();
  ASSERT_FALSE(slow_list);
  // The head arrived in time, so the cut-off body surfaces as a parse error.
  EXPECT_TRUE(slow_list.error().display().starts_with("network: json parse: ")) << slow_list.error().display();
  auto slow_error = client.fetch_personas();
  ASSERT_FALSE(slow_error);
  // The status is already known when the time runs out and is still reported, with an empty text
  // in place of the unfinished body.
  EXPECT_EQ(slow_error.error().display(), "server returned status 500: ");
  auto slow_head = client.fetch_personas();
  ASSERT_FALSE(slow_head);
  EXPECT_TRUE(slow_head.error().display().starts_with("network: ")) << slow_head.error().display();
  // None of the three failures took over "v9", so the next request would still ask with the old
  // tag.
  EXPECT_EQ(client.last_etag(), "\"v1\"");
}
