#pragma once
// HTTP client over libcurl.
//
//   auto client = kestavion_base::http::Client::build({.default_headers = {{"X-A", "1"}},
//                                                      .timeout = std::chrono::seconds(60)});
//   if (!client) return client.error().display();
//   http::Request req{.method = http::Method::Post, .url = url};
//   req.headers.push_back({"Authorization", "Bearer " + key});
//   req.body = http::JsonBody{R"({"a":1})"};
//   auto res = client->send(req);
//   if (!res) ...                   // no response: connect, time-out, TLS, connection reset
//   else if (!res->success()) ...   // answered with a status; res->status_text() = "429 Too Many Requests"
//
// TLS peers are verified; redirects are never followed; only http and https are allowed.
// Answer bodies are read up to the client's `max_body_bytes`; a longer one ends as a body error.
// A client is immutable once built and may be used from several threads at once; copies share it.
// A request blocks the calling thread until it ends. A client keeps its connections and TLS
// sessions between requests (one transfer handle per request running at the same time), so that a
// request after the first finds its connection open; `warm_up` opens one ahead, and `keep_warm`
// keeps one ready, TLS handshake done, while its handle lives. The trusted roots are read once per
// process and shared by all clients (`prepare_tls` reads them ahead). Multipart bodies are sent from
// the parts' bytes where they lie.
//
// `stream` is the same request with the answer's body handed over in pieces as they arrive, for
// bodies too large to hold (a download into a file):
//   http::StreamHandler h{.on_head = [&](int status, const http::Headers&) { return true; },
//                         .on_chunk = [&](std::string_view piece) { return write(piece); },
//                         .max_bytes = 300 << 20};
//   auto res = client->stream(req, h);   // res->body_error: broken off, over max_bytes or stopped
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestavion_base::http {

enum class Method { Get, Post, Put, Patch, Delete, Head };
std::string_view method_name(Method m);  // "GET", "POST", ...

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// A compact JSON text, sent with the content type "application/json".
struct JsonBody {
  std::string text;
};

// Any bytes with a content type of the caller's choice.
struct RawBody {
  std::string data;
  std::string content_type;
};

// One part of a multipart/form-data body. A file part has a file name; the content type is
// optional (none: the part carries no Content-Type line). The parts' bytes are sent from where they
// are, never copied.
struct Part {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  // Bytes the part borrows instead of holding them in `data` (see borrowed_file).
  std::optional<std::string_view> borrowed;

  // What the part sends.
  std::string_view bytes() const { return borrowed ? *borrowed : std::string_view(data); }

  static Part text(std::string name, std::string value);
  static Part file(std::string name, std::string data, std::string filename, std::string content_type);
  // A file part that sends `data` where it lies: it must stay alive and unchanged until the
  // request has ended (a large recording is not copied into the request).
  static Part borrowed_file(std::string name, std::string_view data, std::string filename, std::string content_type);
};

// multipart/form-data with the parts in this order; the boundary is chosen by the client.
struct Multipart {
  std::vector<Part> parts;
};

using Body = std::variant<std::monostate, JsonBody, RawBody, Multipart>;

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;  // sent after the client's default headers; a same-named header replaces the default
  Body body;
  // Replaces the client's request time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // A stop request ends the request at once with a Cancelled error (its connection is closed).
  std::stop_token stop;
};

// The standard reason phrase of a status code ("Not Found"), empty for a code without one.
std::string_view reason_phrase(int status);
// The status as three digits, a space and the reason phrase: "404 Not Found",
// "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(int status);

// How much of a body error texts and log lines quote.
inline constexpr std::size_t kQuoteLimit = 1024;

// A text for an error message or a log line: unchanged up to kQuoteLimit bytes, else cut at a
// character boundary and marked: "<start>… [shortened from 5000 bytes]" ("from more than" when
// `more_follows`: the text is only the start of something longer).
std::string shorten_for_message(std::string_view text, bool more_follows = false);

struct Response {
  int status = 0;
  Headers headers;   // in arrival order, names as the server wrote them
  std::string body;
  // Set when the status and headers arrived but the body could not be read completely
  // (connection dropped, time-out mid-body, larger than the client's limit); `body` then holds
  // what did arrive.
  std::optional<std::string> body_error;
  // The body outgrew the client's `max_body_bytes`; `body` holds its first bytes.
  bool body_over_limit = false;

  bool success() const { return status >= 200 && status <= 299; }
  std::string status_text() const { return http::status_text(status); }
  // First header of that name, compared ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // The body, or the body error when it could not be read completely.
  std::expected<std::string, std::string> text() const;
  // The body as UTF-8 text for messages: each ill-formed byte becomes U+FFFD; empty when the body
  // could not be read completely.
  std::string text_or_empty() const;
  // The body as error texts and log lines quote it: text_or_empty, shortened by
  // shorten_for_message; for a body over the limit, its shortened start.
  std::string quoted_body() const;
};

// A request that got no answer, or could not be made at all.
struct HttpError {
  enum class Kind {
    Build,        // the client could not be built
    InvalidUrl,   // the address cannot be used (malformed, or not http/https)
    InvalidMime,  // a multipart content type was refused
    Connect,      // name resolution or connection failed
    Timeout,      // the request time-out elapsed before an answer arrived
    Tls,          // TLS handshake or certificate verification failed
    Reset,        // the connection broke, or closed without an answer
    Cancelled,    // the request's stop token was triggered
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;

  // True when the request may have reached the server but no answer came (connect, time-out,
  // TLS, reset): the cases where retrying can help.
  bool no_response() const;
  std::string display() const { return message; }
};

// How a streamed answer is received (Client::stream). A callback returning false stops the
// transfer; the answer then carries the body error kStoppedByReceiver.
struct StreamHandler {
  // Once, when the head of the final answer (status 200 or above) has arrived; optional.
  std::function<bool(int status, const Headers& headers)> on_head;
  // Each piece of a 2xx answer's body, in order, as it arrives. The bodies of other answers are not
  // handed over: they are kept in the response (up to the client's max_body_bytes) for messages.
  std::function<bool(std::string_view piece)> on_chunk;
  // Longest 2xx body handed over; one byte more ends the transfer with body_over_limit.
  std::uint64_t max_bytes = 0;
  // A transfer that receives nothing for this long ends with a time-out; zero: never. Whole seconds.
  std::chrono::milliseconds stall_timeout{0};
};

inline constexpr std::string_view kStoppedByReceiver = "transfer stopped by the receiver";

struct ClientOptions {
  // No User-Agent header is sent unless one is given here.
  std::optional<std::string> user_agent;
  Headers default_headers;
  // Whole-request time-out (connect, send, answer); zero: none.
  std::chrono::milliseconds timeout{0};
  // Connect time-out; zero: the request time-out (or curl's own when both are zero).
  std::chrono::milliseconds connect_timeout{0};
  // Longest answer body read; a longer one ends the request with a body error.
  std::size_t max_body_bytes = 4 * 1024 * 1024;
  // A PEM file with the roots TLS peers are verified against; empty: the system's CA bundle.
  std::filesystem::path ca_bundle;
};

// Reads the system's CA bundle into the store every client's TLS connections share, and readies the
// TLS library, so that the first HTTPS connection of the process does neither (the bundle is read
// again only when the file changes). Blocks while it works, some 30-100 ms once; then returns at
// once. The error is the one a request would meet (kind Tls).
std::expected<void, HttpError> prepare_tls();

// Accepts "type/subtype" with token characters and optional parameters; returns the reason
// for a refusal.
std::optional<std::string> check_content_type(std::string_view content_type);

// True when both addresses are http or https and name the same scheme, host and port.
bool same_origin(std::string_view a, std::string_view b);

// A connection kept ready by Client::keep_warm; destroying the handle (or stop) ends the keeping.
// A warm request under way then still ends, so that its connection serves the next request.
class WarmConnection {
 public:
  WarmConnection() = default;  // keeps nothing
  WarmConnection(WarmConnection&&) noexcept = default;
  WarmConnection& operator=(WarmConnection&&) noexcept;
  ~WarmConnection();

  bool active() const { return keeper_ != nullptr; }
  void stop();

  struct Keeper;  // shared with the keeping thread

 private:
  friend class Client;
  explicit WarmConnection(std::shared_ptr<Keeper> keeper) : keeper_(std::move(keeper)) {}
  std::shared_ptr<Keeper> keeper_;
};

class Client {
 public:
  static std::expected<Client, HttpError> build(ClientOptions options = {});

  std::expected<Response, HttpError> send(const Request& request) const;

  // `send` with the body of a 2xx answer handed to `handler` piece by piece instead of kept: the
  // response's `body` then stays empty. The request's time-out (or the client's) still bounds the
  // whole transfer; a long download gives a zero one and a stall time-out instead.
  std::expected<Response, HttpError> stream(const Request& request, const StreamHandler& handler) const;

  // Opens a connection to the origin of `url` in the background, for the next request there to
  // use, unless the client already keeps a live one. Returns at once: true when a connection is
  // being opened. A request that starts meanwhile waits for it instead of opening its own. For an
  // https origin the trusted roots are read too (see prepare_tls), unless they already are.
  bool warm_up(std::string_view url) const;

  // Keeps a connection to the origin of `request.url` ready, TLS handshake done, while the handle
  // lives: unless the client keeps a live one there, `request` (a cheap one the server answers
  // anyway) is sent on a thread of its own and its answer dropped, so that its connection waits for
  // the next request. When the server closes that connection, or it grows too old to be used, or
  // the request got no answer, the request is sent again (at most one every kKeepWarmInterval); a
  // server that answers but keeps no connection ends the keeping. A request to that origin that
  // starts while a warm request is connecting waits for it instead of opening a second connection
  // (and for its answer no longer than that connection took to open). Returns at once; an inactive
  // handle when no thread can be started or the address is not http or https.
  WarmConnection keep_warm(Request request) const;
  // True when the client keeps a live connection to the origin of `url` that a request can use.
  bool keeps_connection(std::string_view url) const;
  static constexpr std::chrono::seconds kKeepWarmInterval{2};

  const ClientOptions& options() const;

 private:
  struct Shared;
  struct WarmRequest;
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // `stream`: the 2xx body goes to the handler (Client::stream). `warm`: the request is a keep_warm
  // request, which tells when its connection is ready.
  std::expected<Response, HttpError> exchange(const Request& request, const StreamHandler* stream,
                                              WarmRequest* warm = nullptr) const;
  void keep_warm_loop(const Request& request, const std::string& origin, WarmConnection::Keeper& keeper,
                      std::unique_ptr<WarmRequest> first) const;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kestavion_base::http
