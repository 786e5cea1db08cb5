#pragma once
// A loopback stand-in for the service's API server and its proxy, for tests.
//
//   kestavion_testing::FakeApiServer server;                 // 127.0.0.1, ephemeral port
//   server.script("POST", FakeApiServer::kTranscriptions,
//                 {Reply::close_connection(), Reply::json({{"text", "Hallo"}})});
//   ... point the client at server.proxy_url() / server.base_url() ...
//   auto reqs = server.requests_to(FakeApiServer::kTranscriptions);
//   reqs[0].parts[1].filename == "audio.wav"
//
// Every request is recorded (method, path, query, headers, raw body, multipart parts in order).
// Without a script the endpoints answer: transcriptions "Hallo Welt", chat completions "Hallo
// Welt.", usage records {"ok":true}, the update manifest "no update" (FakeApiServer::no_update).
// Answers come, per method and path, from a queued sequence (consumed in order), else from a
// handler, else from the endpoint's default reply, else 404. Later endpoints (personas, account,
// sync, update) are added by setting their defaults or handlers; nothing here is specific to one.
// GET /api/v1/personas serves a default persona catalog with ETag revalidation (fake_personas.hpp).
//
// With `Options::control`, the server also takes scripting commands over HTTP under
// "/__fake/" (used by the standalone executable for browser and end-to-end tests):
//   POST /__fake/script   {"method","path","replies":[reply...]}   queue a sequence
//   POST /__fake/default  {"method","path","reply":reply}           set the default reply
//   POST /__fake/reset                                               forget requests and scripts
//   GET  /__fake/requests                                            the recorded requests as JSON
// A reply in JSON: {"status":200, "json":{...} | "body":"..." | "body_base64":"...", "content_type":"...",
//                   "headers":{"Name":"value"}, "delay_ms":0, "drop":false, "malformed_json":false,
//                   "chunk_delay_ms":0, "chunk_bytes":1, "short_by":0, "chunked":false}
// (a redirect is a 3xx status with a "Location" header).
// Control requests are not recorded.
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestavion_testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedPart {
  HeaderList headers;  // the part's own header lines, in order
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

// Splits a multipart/form-data body; nullopt when the content type has no boundary or the body
// is not well formed (missing delimiter, missing closing delimiter, part without a name).
std::optional<std::vector<RecordedPart>> parse_multipart(std::string_view content_type, std::string_view body);

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", empty when none
  HeaderList headers;  // sorted by name (the server library keeps no arrival order)
  std::string body;                 // exactly as received
  std::vector<RecordedPart> parts;  // for multipart/form-data, in body order
  bool multipart = false;

  // First header of that name, ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // Every header of that name, in order.
  std::vector<std::string> headers_named(std::string_view name) const;
  // The body as JSON (key order kept); nullopt when it does not parse.
  std::optional<nlohmann::ordered_json> json() const;
  // The parts with that name, in order.
  std::vector<RecordedPart> parts_named(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  HeaderList headers;
  std::chrono::milliseconds delay{0};  // wait this long before answering (or dropping)
  bool drop = false;                   // close the connection without any answer
  // Set: a chunked body that never ends, `body` sent again and again, one piece each interval,
  // until the client goes away or the server stops.
  std::optional<std::chrono::milliseconds> repeat_every;
  // A slow body: after the head, `chunk_bytes` of the body at a time with this wait between them.
  std::chrono::milliseconds chunk_delay{0};
  std::size_t chunk_bytes = 1;
  // A short body: Content-Length announces this many bytes more than `body`, and the connection
  // closes after `body`.
  std::size_t short_by = 0;
  // The body in chunked encoding, without a Content-Length.
  bool chunked = false;

  static Reply json(const nlohmann::ordered_json& body, int status = 200);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply malformed_json(int status = 200);
  static Reply close_connection();
  static Reply status_only(int status);
  static Reply endless(std::string piece, std::chrono::milliseconds every, int status = 200);
  static Reply bytes(std::string data, std::string content_type = "application/octet-stream");
  static Reply redirect(int status, std::string location);
  Reply after(std::chrono::milliseconds d) const;
  Reply trickle(std::chrono::milliseconds every, std::size_t bytes = 1) const;
  Reply cut_short(std::size_t missing) const;
  Reply without_length() const;  // chunked

  // The JSON form used by the control endpoints.
  static std::optional<Reply> from_json(const nlohmann::json& j);
};

// CORS: the pages of the program (origin http://127.0.0.1:<port> or http://localhost:<port>) get
// their origin in Access-Control-Allow-Origin on every answer, and preflights (OPTIONS, never
// recorded) are answered with 204 and the methods and headers they ask for.
class FakeApiServer {
 public:
  static constexpr std::string_view kTranscriptions = "/proxy/audio/transcriptions";
  static constexpr std::string_view kChatCompletions = "/proxy/chat/completions";
  static constexpr std::string_view kUsageRecord = "/usage/record";
  static constexpr std::string_view kUpdateManifest = "/update/windows/latest.json";

  // Default answers of the endpoints above.
  static Reply transcription(std::string_view text, std::optional<std::string_view> language = "de");
  static Reply chat_completion(std::string_view content);
  // The update manifest naming the program's own version: the updater finds nothing newer.
  static Reply no_update();

  using Handler = std::function<Reply(const RecordedRequest&)>;

  struct Options {
    int port = 0;          // 0: ephemeral
    bool control = false;  // the "/__fake/" scripting endpoints
  };

  FakeApiServer();
  explicit FakeApiServer(Options options);
  ~FakeApiServer();  // stops; pending delays end at once
  FakeApiServer(const FakeApiServer&) = delete;
  FakeApiServer& operator=(const FakeApiServer&) = delete;

  int port() const;
  std::string base_url() const;   // "http://127.0.0.1:<port>"
  std::string proxy_url() const;  // base_url() + "/proxy"

  // Queues answers for one endpoint, served in order before its handler or default.
  void script(std::string_view method, std::string_view path, std::vector<Reply> replies);
  void set_default(std::string_view method, std::string_view path, Reply reply);
  void set_handler(std::string_view method, std::string_view path, Handler handler);
  // A route serves requests that no queued answer, handler or default takes (instead of the 404)
  // and returns nullopt for requests that are not its own; routes are tried in the order added.
  // A control route does the same for "/__fake/..." requests when control is on (not recorded).
  // Routes outlive reset().
  using Route = std::function<std::optional<Reply>(const RecordedRequest&)>;
  void add_route(Route route);
  void add_control_route(Route route);
  // Forgets recorded requests, queued answers and handlers; restores the default replies.
  void reset();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  size_t count(std::string_view path) const;
  // TCP connections accepted so far (control requests included).
  size_t connections() const;
  // Waits until at least n requests to `path` were recorded (answered or not).
  bool wait_for(std::string_view path, size_t n, std::chrono::milliseconds timeout) const;

  // Blocks until stop() is called from another thread (the standalone executable).
  void wait_stopped() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The recorded request as JSON (body and part data as text, invalid UTF-8 replaced).
nlohmann::json to_json(const RecordedRequest& r);

// Command line of the standalone executable:
//   kestavion-fake-api-server [--port N] [--scenario NAME]
// Prints "FAKE_API_SERVER_URL=http://127.0.0.1:<port>" on its own line once it listens and
// runs until SIGINT or SIGTERM. It serves the sync API (FakeSyncServer) and the account side
// (FakeAccountServer) too. Scenarios: ok (default), stt-error, stt-drop-once,
// stt-malformed, chat-error, chat-malformed, usage-reject, slow.
int run_fake_api_server(int argc, char** argv);

}  // namespace kestavion_testing
