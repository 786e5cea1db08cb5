/*
 * Carries HTTP and HTTPS requests over libcurl and reports each outcome as a Response or an
 * HttpError. Both send and stream run through exchange, which checks the request, borrows a
 * transfer handle from the client's shared state, sets every option and performs the transfer.
 * While it runs, libcurl calls on_header and on_body, which fill a Sink on exchange's stack; for a
 * stream, the end of the final head decides whether the body goes to the handler or is collected.
 * Afterwards the Sink's flags, the status and the curl code together select the result. A failure
 * after the head has arrived still yields a Response, with body_error set.
 */
#include "kestavion_base/http.hpp"

#include "http_connections.hpp"
#include "http_tls.hpp"
#include "kestavion_base/utf.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kestavion_base::http {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for a negative char, which bytes above 0x7F
           // can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// NUL counts too, because urls and header lines reach libcurl as C strings and would end there.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos; }

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Used for header names and for both halves of a media type. Space, colon and slash are not token
// characters, so a header name that passes cannot shift the point where its line splits into name
// and value.
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

// Line ends are stripped at the back as well, since on_header passes raw lines that still carry
// their CR LF. The result is a view into s and lives no longer than s does.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// curl_global_init is not thread-safe; do it once before the first handle.
CURLcode global_init() {
  // A function-local static is initialised once even when threads race to it. The code is kept, so
  // after a failure later callers get the same error without another attempt.
  static CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

struct SlistDeleter {
  // Frees the whole chain, so the owner must hold the head of the list.
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// All header lines of one answer (interim answers included) together.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

// What arrives while a transfer runs.
struct Sink {
  // Headers of the latest answer head; on_header clears them at each new status line.
  Headers headers;
  std::string body;
  // Set at the blank line that ends a head. exchange needs it to tell a broken body from an answer
  // that never arrived.
  bool headers_done = false;
  std::size_t max_body = 0;
  // Not reset by a new status line, so a long run of interim answers counts towards the limit as
  // well.
  std::size_t header_bytes = 0;
  bool body_over_limit = false;
  bool headers_over_limit = false;
  // Streaming (Client::stream): a 2xx body goes to the handler instead of `body`.
  const StreamHandler* stream = nullptr;
  // Lets stream_head ask for the status while the transfer is still running.
  CURL* easy = nullptr;
  bool stream_body = false;  // the final answer is 2xx: its body is handed over
  std::uint64_t streamed = 0;
  bool stream_over_limit = false;
  bool stopped = false;  // a handler callback asked to stop
};

// A 2xx body piece to the stream handler, within its limit.
size_t stream_piece(Sink& sink, char* data, size_t len) {
  // streamed never exceeds max_bytes, so the subtraction cannot wrap. A piece that does not fit is
  // dropped whole: with a limit of 100 and 90 already streamed, a piece of 20 exceeds the 10 left,
  // and the handler sees none of it.
  if (len > sink.stream->max_bytes - sink.streamed) {
    sink.stream_over_limit = true;
    return 0;
  }
  sink.streamed += len;
  // Without an on_chunk callback the bytes are counted and discarded.
  if (sink.stream->on_chunk && !sink.stream->on_chunk(std::string_view(data, len))) {
    sink.stopped = true;
    return 0;
  }
  return len;
}

// The head of the final answer is complete: tell the stream handler.
bool stream_head(Sink& sink) {
  long status = 0;
  curl_easy_getinfo(sink.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return true;  // an interim answer; the final one follows
  // Set before on_head runs, and before any body byte arrives. An answer of 300 or above keeps
  // this false, so its body collects in Sink::body under the client's limit, yet on_head is told
  // about it too.
  sink.stream_body = status <= 299;
  if (sink.stream->on_head && !sink.stream->on_head(static_cast<int>(status), sink.headers)) {
    sink.stopped = true;
    return false;
  }
  return true;
}

// Returning less than was offered ends the transfer (CURLE_WRITE_ERROR).
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (sink->stream_body) return stream_piece(*sink, data, len);
  // body never grows past max_body, so the difference cannot wrap. The part that fits is kept:
  // with a limit of 10 and 8 bytes held, a piece of 5 adds 2 bytes and then ends the transfer.
  if (len > sink->max_body - sink->body.size()) {
    sink->body.append(data, sink->max_body - sink->body.size());
    sink->body_over_limit = true;
    return 0;
  }
  // Grows as a string would, but never beyond the limit.
  if (sink->body.size() + len > sink->body.capacity()) {
    // Doubles the capacity up to the limit. With a limit of 100, a full 40-byte buffer and 10 more
    // bytes, it reserves 80; the next growth would ask for 160 and gets 100.
    sink->body.reserve(std::min(sink->max_body, std::max(2 * sink->body.capacity(), sink->body.size() + len)));
  }
  sink->body.append(data, len);
  return len;
}

// A multipart part's bytes, read by libcurl where they lie; it seeks back to the start when it
// sends the request again on a fresh connection.
struct PartReader {
  // A view only: the bytes belong to the request, which has to outlive the transfer.
  std::string_view bytes;
  std::size_t at = 0;

  static size_t read(char* buffer, size_t size, size_t n, void* arg) {
    auto* r = static_cast<PartReader*>(arg);
    // at stays within bytes.size(), because seek rejects anything beyond it. Once all bytes are
    // read len is 0, which libcurl takes as the end of the part.
    const size_t len = std::min(size * n, r->bytes.size() - r->at);
    std::memcpy(buffer, r->bytes.data() + r->at, len);
    r->at += len;
    return len;
  }
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* r = static_cast<PartReader*>(arg);
    // Only absolute positions are accepted. An offset equal to the size is valid and makes the
    // next read report the end.
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > r->bytes.size()) return CURL_SEEKFUNC_FAIL;
    r->at = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  // libcurl hands over one complete header line per call, including status lines and the blank
  // line. The size is counted before the line is stored, so the line that crosses the limit is not
  // kept.
  sink->header_bytes += size * n;
  if (sink->header_bytes > kMaxHeaderBytes) {
    sink->headers_over_limit = true;
    return 0;
  }
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer): start over.
    sink->headers.clear();
    sink->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    sink->headers_done = true;
    // The handler sees the head here, before the first body byte. A refusal returns 0, which ends
    // the transfer just as a refused body piece does.
    if (sink->stream && !stream_head(*sink)) return 0;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    sink->headers.push_back({std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return size * n;
}

// Groups curl codes by what a caller can tell apart. no_response builds on this grouping, so
// moving a code to another kind changes its answer too.
HttpError::Kind classify(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpError::Kind::InvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return HttpError::Kind::Tls;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      return HttpError::Kind::Reset;
    // CURLE_WRITE_ERROR, the result of a callback that returned too little, ends up here; exchange
    // finds the real cause in the Sink's flags.
    default:
      return HttpError::Kind::Other;
  }
}

std::string_view kind_text(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Build: return "client build failed";
    case HttpError::Kind::InvalidUrl: return "invalid url";
    case HttpError::Kind::InvalidMime: return "invalid content type";
    case HttpError::Kind::Connect: return "connection failed";
    case HttpError::Kind::Timeout: return "request timed out";
    case HttpError::Kind::Tls: return "TLS error";
    case HttpError::Kind::Reset: return "connection closed without a complete answer";
    case HttpError::Kind::Cancelled: return "request cancelled";
    case HttpError::Kind::Other: return "request failed";
  }
  // Reached only by a value outside the enumerators.
  return "request failed";
}

HttpError make_error(HttpError::Kind kind, std::string_view detail) {
  if (detail.empty()) return {kind, std::string(kind_text(kind))};
  return {kind, fmt::format("{}: {}", kind_text(kind), detail)};
}

// libcurl does not fill the error buffer for every failure. exchange zeroes it beforehand, so an
// empty buffer means falling back to the generic text for the code.
std::string curl_detail(CURLcode code, const char* errbuf) {
  std::string_view d(errbuf);
  while (!d.empty() && (d.back() == '\n' || d.back() == ' ')) d.remove_suffix(1);
  if (!d.empty()) return std::string(d);
  return curl_easy_strerror(code);
}

}  // namespace

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
    case Method::Head: return "HEAD";
  }
  return "GET";
}

Part Part::text(std::string name, std::string value) {
  return Part{std::move(name), std::move(value), std::nullopt, std::nullopt, std::nullopt};
}

Part Part::file(std::string name, std::string data, std::string filename, std::string content_type) {
  return Part{std::move(name), std::move(data), std::move(filename), std::move(content_type), std::nullopt};
}

// Keeps only a view of data; the caller must keep those bytes alive and unchanged until the
// request has been sent. Part::file takes ownership instead.
Part Part::borrowed_file(std::string name, std::string_view data, std::string filename, std::string content_type) {
  return Part{std::move(name), {}, std::move(filename), std::move(content_type), data};
}

// The views refer to string literals and stay valid for the whole program. An unknown status gives
// an empty view, which status_text replaces with a placeholder.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_text(int status) {
  const auto phrase = reason_phrase(status);
  // Pads to three digits: 404 gives "404 Not Found", and 7 gives "007 <unknown status code>".
  return fmt::format("{:03} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// Compares names without regard to case and returns the first match. Further headers of the same
// name can be reached only through headers itself.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// An incomplete body is reported as an error rather than returned; what did arrive remains
// readable in body. The bytes are passed on without a UTF-8 check.
std::expected<std::string, std::string> Response::text() const {
  if (body_error) return std::unexpected(*body_error);
  return body;
}

// An incomplete body gives an empty string, and ill-formed UTF-8 is replaced by U+FFFD, so the
// result can be longer than body.
std::string Response::text_or_empty() const {
  if (body_error) return {};
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    char32_t cp = 0;
    // The loop has no increment of its own: decode_utf8 has to move i forward even over ill-formed
    // bytes, or the loop would not end.
    if (!utf::decode_utf8(body, i, cp)) cp = 0xFFFD;
    utf::append_utf8(out, cp);
  }
  return out;
}

std::string Response::quoted_body() const {
  // A body over the limit also has body_error set, so text_or_empty would return nothing; the raw
  // bytes are quoted instead, marked as continuing.
  if (body_over_limit) return shorten_for_message(body, true);
  return shorten_for_message(text_or_empty());
}

std::string shorten_for_message(std::string_view text, bool more_follows) {
  // Text that fits is returned byte for byte, without any mending. With more_follows set, even
  // short text takes the long way, so that the note is added.
  if (text.size() <= kQuoteLimit && !more_follows) return std::string(text);
  // Cut before a byte that continues a character, and mend what is still ill-formed.
  std::size_t cut = std::min(text.size(), kQuoteLimit);
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The cut has moved back over continuation bytes, so a character straddling the limit is left
  // out whole: if a three-byte character starts one byte before the limit, the cut drops back by
  // one.
  std::string out;
  const std::string_view head = text.substr(0, cut);
  for (std::size_t i = 0; i < head.size();) {
    char32_t cp = 0;
    if (!utf::decode_utf8(head, i, cp)) cp = 0xFFFD;
    utf::append_utf8(out, cp);
  }
  // The number is the size of the text passed in, not of the part shown; "more than" marks that
  // the text itself was already cut off.
  out += fmt::format("\u2026 [shortened from {}{} bytes]", more_follows ? "more than " : "", text.size());
  return out;
}

// Timeout and Reset can also strike after the server has received the request, so true does not
// prove that the server did nothing.
bool HttpError::no_response() const {
  return kind == Kind::Connect || kind == Kind::Timeout || kind == Kind::Tls || kind == Kind::Reset;
}

// Returns nothing when ct is acceptable, otherwise the reason. For "text/plain; charset=utf-8"
// only "text/plain" is checked for form; the parameters are not parsed. A second slash fails,
// because "/" is not a token character.
std::optional<std::string> check_content_type(std::string_view ct) {
  const auto semi = ct.find(';');
  const auto essence = trim_ows(ct.substr(0, semi));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1))) {
    return fmt::format("not a media type: \"{}\"", ct);
  }
  // Checks the whole value, because trim_ows has removed line ends from the essence:
  // "text/plain\r\n" passes the test above and is caught here.
  if (has_line_break(ct)) return std::string("line break in media type");
  return std::nullopt;
}

// Checks the options once, so exchange need check only what each request adds. Nothing is shared
// until all checks have passed.
std::expected<Client, HttpError> Client::build(ClientOptions options) {
  if (const auto code = global_init(); code != CURLE_OK) {
    return std::unexpected(make_error(HttpError::Kind::Build, curl_easy_strerror(code)));
  }
  if (options.user_agent && has_line_break(*options.user_agent)) {
    return std::unexpected(make_error(HttpError::Kind::Build, "line break in user agent"));
  }
  for (const auto& h : options.default_headers) {
    if (!is_token(h.name) || has_line_break(h.value)) {
      return std::unexpected(make_error(HttpError::Kind::Build, fmt::format("invalid header \"{}\"", h.name)));
    }
  }
  // Zero is allowed and leaves that limit unset in exchange.
  if (options.timeout.count() < 0 || options.connect_timeout.count() < 0) {
    return std::unexpected(make_error(HttpError::Kind::Build, "negative time-out"));
  }
  auto shared = std::make_shared<Shared>(std::move(options));
  if (!shared->init_share()) return std::unexpected(make_error(HttpError::Kind::Build, "cannot create the connection share"));
  return Client(std::move(shared));
}

// Loads the default CA bundle ahead of the first request, so that a failure shows up here as a Tls
// error. Needs no Client.
std::expected<void, HttpError> prepare_tls() {
  if (const auto code = global_init(); code != CURLE_OK) {
    return std::unexpected(make_error(HttpError::Kind::Build, curl_easy_strerror(code)));
  }
  if (auto ready = tls::prepare(tls::default_bundle()); !ready) {
    return std::unexpected(make_error(HttpError::Kind::Tls, ready.error()));
  }
  return {};
}

// Returns false without starting anything when no origin can be taken from url.
bool Client::warm_up(std::string_view url) const {
  const auto origin = origin_of(url);
  return origin && shared_->start_warm_up(*origin, shared_);
}

const ClientOptions& Client::options() const { return shared_->options; }

std::expected<Response, HttpError> Client::send(const Request& request) const { return exchange(request, nullptr); }

// The handler is used by address during the call only. After a 2xx answer the returned Response
// has an empty body, since the bytes went to the handler; for other statuses the body is in the
// Response.
std::expected<Response, HttpError> Client::stream(const Request& request, const StreamHandler& handler) const {
  return exchange(request, &handler);
}

// Runs one request from check to result on the calling thread. stream is null for a plain send;
// warm is set for a request that opens a connection in advance, which must not wait for itself.
// Everything libcurl is given a pointer to, such as the Sink, header list, part readers and
// request body, has to live until perform returns.
std::expected<Response, HttpError> Client::exchange(const Request& request, const StreamHandler* stream,
                                                    WarmRequest* warm) const {
  const auto& opts = shared_->options;
  for (const auto& h : request.headers) {
    if (!is_token(h.name) || has_line_break(h.value)) {
      return std::unexpected(make_error(HttpError::Kind::Other, fmt::format("invalid header \"{}\"", h.name)));
    }
  }
  if (has_line_break(request.url)) return std::unexpected(make_error(HttpError::Kind::InvalidUrl, "line break in url"));

  const auto origin = origin_of(request.url);
  // The connection a warm request is opening serves this one sooner than a second one would.
  if (origin && !warm) shared_->wait_for_warm_request(origin->key);
  std::unique_ptr<Shared::Transfer> transfer = shared_->acquire();
  if (!transfer) return std::unexpected(make_error(HttpError::Kind::Other, "cannot create a transfer handle"));
  CURL* h = transfer->easy;
  // Back into the pool whichever way this request ends.
  struct Release {
    Shared& shared;
    std::unique_ptr<Shared::Transfer>& transfer;
    // transfer is declared earlier, so it still holds the handle when this runs. Locals declared
    // later are destroyed first, which frees the mime structure before the handle goes back.
    ~Release() { shared.release(std::move(transfer)); }
  } release{*shared_, transfer};

  // Headers: the defaults, then the request's own (a request header replaces a default of that name).
  Headers merged;
  for (const auto& d : opts.default_headers) {
    const bool replaced = std::any_of(request.headers.begin(), request.headers.end(),
                                      [&](const Header& r) { return iequals(r.name, d.name); });
    // With a default "Accept" and a request header "accept", only the request's one is sent.
    // Several request headers of one name are all kept.
    if (!replaced) merged.push_back(d);
  }
  merged.insert(merged.end(), request.headers.begin(), request.headers.end());
  // Looks at merged by reference, so later calls also see headers added in between.
  const auto has = [&](std::string_view name) {
    return std::any_of(merged.begin(), merged.end(), [&](const Header& x) { return iequals(x.name, name); });
  };
  if (std::holds_alternative<JsonBody>(request.body) && !has("Content-Type")) {
    merged.push_back({"Content-Type", "application/json"});
  }
  // A Content-Type header given by the caller wins, and raw->content_type is then neither used nor
  // checked.
  if (const auto* raw = std::get_if<RawBody>(&request.body); raw && !has("Content-Type") && !raw->content_type.empty()) {
    if (auto bad = check_content_type(raw->content_type)) return std::unexpected(make_error(HttpError::Kind::InvalidMime, *bad));
    merged.push_back({"Content-Type", raw->content_type});
  }

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  const auto add_line = [&](const std::string& line) {
    // curl_slist_append returns the head of the list, which is the same pointer as before unless
    // the list was empty. Ownership must therefore be released before reset, or the list would be
    // freed while still in use. On failure it returns null and the old list stays owned.
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next) {
      (void)header_list.release();
      header_list.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& m : merged) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    const std::string line = m.value.empty() ? m.name + ";" : m.name + ": " + m.value;
    if (!add_line(line)) return std::unexpected(make_error(HttpError::Kind::Other, "out of memory"));
  }
  // Send the body at once instead of waiting for "100 Continue".
  if (!has("Expect") && !add_line("Expect:")) return std::unexpected(make_error(HttpError::Kind::Other, "out of memory"));

  // Must outlive the transfer; the zeros let curl_detail recognise that nothing was written.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink;
  sink.max_body = opts.max_body_bytes;
  sink.stream = stream;
  sink.easy = h;
  if (stream && stream->stall_timeout.count() > 0) {
    // Less than one byte per second over the whole stall time counts as stalled.
    const auto seconds = (stream->stall_timeout.count() + 999) / 1000;
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl takes whole seconds, hence the rounding up: 1500 becomes 2, and 1 becomes 1 instead
    // of 0, which would turn the check off. A stall ends as CURLE_OPERATION_TIMEDOUT and so as
    // Kind::Timeout.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds));
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Any other scheme fails with CURLE_UNSUPPORTED_PROTOCOL, which classify reports as InvalidUrl.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back to the caller as an ordinary 3xx answer with its Location header.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate matches the host name; VERIFYPEER alone checks just the chain.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The roots come from the CA bundle file alone (the CA folder beside the system's bundle holds
  // the same roots), loaded once and shared by all connections.
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  // trust stays in scope until the result is built, because its error text may replace curl's
  // message below.
  tls::Trust trust{tls::bundle_of(opts.ca_bundle), {}};
  // If the shared roots cannot be used, libcurl loads the configured bundle itself; without a
  // configured one its default remains.
  if (!tls::use_shared_roots(h, trust) && !opts.ca_bundle.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, opts.ca_bundle.c_str());
  }
  // Keeps libcurl from using signals for time-outs, which would affect the whole process when
  // several threads send.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  if (opts.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, opts.user_agent->c_str());
  // A request's own value wins even when it is zero, which lifts the client's total limit for that
  // request. The limit covers the entire transfer, including a streamed body.
  const auto timeout = request.timeout.value_or(opts.timeout);
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Without a connect limit the total one is used: 0 and 5000 give 5000 for connecting. If both
  // are zero, libcurl's default applies.
  const auto connect_timeout = opts.connect_timeout.count() > 0 ? opts.connect_timeout : timeout;
  if (connect_timeout.count() > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::vector<PartReader> readers;  // one per part, alive until the transfer has ended
  const std::string method(method_name(request.method));
  if (const auto* mp = std::get_if<Multipart>(&request.body)) {
    mime.reset(curl_mime_init(h));
    if (!mime) return std::unexpected(make_error(HttpError::Kind::Other, "out of memory"));
    // Required for correctness, not just speed: libcurl keeps the address of each reader, and a
    // reallocation in emplace_back would leave earlier ones dangling.
    readers.reserve(mp->parts.size());
    for (const auto& p : mp->parts) {
      if (p.content_type) {
        if (auto bad = check_content_type(*p.content_type)) return std::unexpected(make_error(HttpError::Kind::InvalidMime, *bad));
      }
      curl_mimepart* part = curl_mime_addpart(mime.get());
      if (!part) return std::unexpected(make_error(HttpError::Kind::Other, "out of memory"));
      curl_mime_name(part, p.name.c_str());
      // Read from the request's own bytes while sending: the body is never copied.
      PartReader& reader = readers.emplace_back(PartReader{p.bytes()});
      // The known size lets libcurl announce the length of the part. No free callback is given,
      // because the bytes belong to the request.
      curl_mime_data_cb(part, static_cast<curl_off_t>(reader.bytes.size()), &PartReader::read, &PartReader::seek,
                        nullptr, &reader);
      if (p.filename) curl_mime_filename(part, p.filename->c_str());
      if (p.content_type) curl_mime_type(part, p.content_type->c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    // MIMEPOST implies POST; other methods keep the multipart body and replace just the verb.
    if (request.method != Method::Post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (request.method == Method::Get && std::holds_alternative<std::monostate>(request.body)) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == Method::Head) {
    // Tells libcurl not to expect a body, although the answer may state a Content-Length. A JSON
    // or raw body in a HEAD request is not sent.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    const std::string* data = nullptr;
    if (const auto* j = std::get_if<JsonBody>(&request.body)) data = &j->text;
    if (const auto* r = std::get_if<RawBody>(&request.body)) data = &r->data;
    // POST, PUT and PATCH without data still send an empty body, so a length of 0 is stated.
    // DELETE without data sends none, and GET with data goes through here as well.
    const bool has_body = data != nullptr || request.method == Method::Post || request.method == Method::Put ||
                          request.method == Method::Patch;
    if (has_body) {
      // Static because libcurl keeps the pointer beyond this block. A null pointer would not do:
      // libcurl would then fetch the body through its read callback.
      static const std::string empty;
      const std::string& d = data ? *data : empty;
      // Given explicitly, since libcurl would otherwise measure the data with strlen and stop at
      // the first NUL.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(d.size()));
      // libcurl does not copy these bytes; they are read from the request during perform.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, d.data());
    }
    // POSTFIELDS switches the handle to POST, so any other verb has to be put back by name.
    if (request.method != Method::Post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (warm) {
    // libcurl calls this once the connection stands and before the request is sent on it.
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Shared::warm_request_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, warm);
  }

  transfer->track_sockets();
  transfer->origin = origin ? origin->key : std::string();

  bool cancelled = false;
  const CURLcode code = transfer->perform(request.stop, cancelled);
  long status = 0;
  // Stays 0 when no status line arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  // Checked ahead of the curl code, because an aborted transfer may carry an error code that would
  // hide the cancellation.
  if (cancelled) return std::unexpected(make_error(HttpError::Kind::Cancelled, ""));
  // This too surfaces as a mere write error, so the flag is consulted before the code is
  // classified.
  if (sink.headers_over_limit) {
    return std::unexpected(make_error(HttpError::Kind::Other, fmt::format("answer headers larger than {} bytes", kMaxHeaderBytes)));
  }
  if (code != CURLE_OK) {
    const auto kind = classify(code);
    // For an unreadable CA bundle, the message from loading the shared roots takes precedence when
    // there is one.
    const auto detail = code == CURLE_SSL_CACERT_BADFILE && !trust.error.empty() ? trust.error : curl_detail(code, errbuf);
    // The answer's head arrived; only its body broke off or outgrew the limit.
    if (sink.headers_done && status >= 200 && kind != HttpError::Kind::InvalidUrl) {
      // The bytes received so far stay in body, next to the body_error set below.
      Response r{static_cast<int>(status), std::move(sink.headers), std::move(sink.body), std::nullopt};
      if (sink.stream_over_limit) {
        r.body_error = fmt::format("answer body larger than {} bytes", stream->max_bytes);
        r.body_over_limit = true;
      } else if (sink.stopped) {
        // Also covers a refusal by on_head: the head was complete by then, so the caller still
        // gets the status and headers.
        r.body_error = std::string(kStoppedByReceiver);
      } else if (sink.body_over_limit) {
        r.body_error = fmt::format("answer body larger than {} bytes", opts.max_body_bytes);
        r.body_over_limit = true;
      } else {
        // Only the message survives here; the error's kind is not part of the Response.
        r.body_error = make_error(kind, detail).message;
      }
      return r;
    }
    // No complete final head arrived, so there is no answer to hand back.
    return std::unexpected(make_error(kind, detail));
  }
  return Response{static_cast<int>(status), std::move(sink.headers), std::move(sink.body), std::nullopt};
}

}  // namespace kestavion_base::http
