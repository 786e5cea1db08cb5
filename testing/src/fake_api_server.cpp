#include "kestavion_testing/fake_api_server.hpp"

#include "kestavion_testing/fake_personas.hpp"
#include "kestavion_base/base64.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kestavion_testing {
namespace {

// The multipart content type is moved here before the body is read, so that the server keeps
// the raw body instead of splitting it into an unordered map of parts.
constexpr const char* kMultipartStash = "X-Fake-Multipart-Content-Type";
constexpr std::string_view kControlPrefix = "/__fake/";

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so bytes above 127 must pass through unsigned char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Returns a view into the caller's text, which must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of a parameter like `name="x"` or `boundary=abc` in a header value.
std::optional<std::string> header_param(std::string_view value, std::string_view param) {
  // The search begins at the first semicolon, so the leading value, such as form-data, is never
  // taken for a parameter.
  size_t pos = 0;
  while ((pos = value.find(';', pos)) != std::string_view::npos) {
    ++pos;
    auto rest = trim(value.substr(pos));
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    if (!iequals(trim(rest.substr(0, eq)), param)) continue;
    auto v = rest.substr(eq + 1);
    if (!v.empty() && v.front() == '"') {
      std::string out;
      for (size_t i = 1; i < v.size(); ++i) {
        // A backslash takes the next character literally: "a\"b" yields a"b. A quoted value
        // without its closing quote gives nullopt.
        if (v[i] == '\\' && i + 1 < v.size()) {
          out.push_back(v[++i]);
        } else if (v[i] == '"') {
          return out;
        } else {
          out.push_back(v[i]);
        }
      }
      return std::nullopt;
    }
    return std::string(trim(v.substr(0, v.find(';'))));
  }
  return std::nullopt;
}

// The lookup key of all scripted answers: the method in upper case, the path unchanged, so "post"
// and "/x" give "POST /x".
std::string key_of(std::string_view method, std::string_view path) {
  std::string k(method);
  for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return k + " " + std::string(path);
}

// Closes the client's connection without an answer: the connection's descriptor is found by
// its two ports and replaced by /dev/null, which closes the socket; the server's own writes
// then fail quietly (not a socket) instead of reaching the client.
void drop_connection(const httplib::Request& req) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Descriptors that are not sockets fail here, and the listening socket fails at getpeername
    // because it has no peer.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    const auto* l = reinterpret_cast<const sockaddr_in*>(&local);
    const auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
    // Both ports must match in this direction. A client in the same process holds the mirrored
    // pair: with the server on 8080 and the client on 50000, the client's own socket has local
    // port 50000 and is passed over.
    if (ntohs(l->sin_port) != req.local_port || ntohs(p->sin_port) != req.remote_port) continue;
    // dup2 swaps the descriptor in one step and keeps its number taken. After a plain close,
    // another thread could get the same number, and the server would write to or close a foreign
    // file.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return;
    ::dup2(null_fd, fd);
    ::close(null_fd);
    return;
  }
}

// The server's worker pool, counting the connections handed to it (one task per connection).
class CountingTaskQueue : public httplib::TaskQueue {
 public:
  explicit CountingTaskQueue(std::atomic<size_t>& accepted) : pool_(CPPHTTPLIB_THREAD_POOL_COUNT), accepted_(accepted) {}
  void enqueue(std::function<void()> fn) override {
    // Counts a connection when it is queued, before a worker picks it up. Several requests on one
    // kept-alive connection count once.
    ++accepted_;
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<size_t>& accepted_;
};

// The pages of the program under test (http://127.0.0.1:<port>, or localhost) may read answers:
// their origin is echoed. Any other origin gets no CORS headers, so a browser keeps the answer.
std::optional<std::string> page_origin(const httplib::Request& req) {
  if (!req.has_header("Origin")) return std::nullopt;
  const auto origin = req.get_header_value("Origin");
  for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"}) {
    if (!std::string_view(origin).starts_with(prefix)) continue;
    const auto port = std::string_view(origin).substr(prefix.size());
    // Everything after the prefix must be one to five digits, so an origin that merely begins like
    // a local one, such as port 80x, is refused.
    if (!port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return origin;
    }
  }
  return std::nullopt;
}

// Builds new maps on each call, so reset() can undo every change made by set_default or a control
// request.
std::map<std::string, Reply> builtin_defaults() {
  return {
      {key_of("POST", FakeApiServer::kTranscriptions), FakeApiServer::transcription("Hallo Welt", "de")},
      {key_of("POST", FakeApiServer::kChatCompletions), FakeApiServer::chat_completion("Hallo Welt.")},
      {key_of("POST", FakeApiServer::kUsageRecord), Reply::json({{"ok", true}})},
      {key_of("GET", FakeApiServer::kUpdateManifest), FakeApiServer::no_update()},
  };
}

std::map<std::string, FakeApiServer::Handler> builtin_handlers() {
  return {{key_of("GET", kPersonasPath), FakePersonaCatalog().handler()}};
}

}  // namespace

// Returns the parts in body order, or nullopt as soon as anything is malformed; there is no
// partial result. The body must begin with the first delimiter, without a preamble.
std::optional<std::vector<RecordedPart>> parse_multipart(std::string_view content_type, std::string_view body) {
  const auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delim = "--" + *boundary;
  if (!body.starts_with(delim)) return std::nullopt;
  std::vector<RecordedPart> parts;
  size_t pos = delim.size();
  // At each turn pos stands just behind a delimiter: two dashes there end the body, a line break
  // opens another part. With boundary abc the delimiter is --abc and pos starts at 5.
  while (true) {
    if (body.substr(pos).starts_with("--")) return parts;  // closing delimiter
    if (!body.substr(pos).starts_with("\r\n")) return std::nullopt;
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    RecordedPart part;
    auto head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      const auto eol = head.find("\r\n");
      const auto line = head.substr(0, eol);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      part.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
      // The last header line has no line break left in head, so npos ends the loop.
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    }
    const auto data_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, not to the data. A file that
    // ends in its own newline therefore keeps it, and a part may be empty.
    const auto next = body.find("\r\n" + delim, data_start);
    if (next == std::string_view::npos) return std::nullopt;
    part.data = std::string(body.substr(data_start, next - data_start));
    for (const auto& [name, value] : part.headers) {
      if (iequals(name, "Content-Disposition")) {
        if (auto n = header_param(value, "name")) part.name = *n;
        // Stays nullopt for a plain form field, which tells it apart from an uploaded file.
        part.filename = header_param(value, "filename");
      } else if (iequals(name, "Content-Type")) {
        part.content_type = value;
      }
    }
    if (part.name.empty()) return std::nullopt;
    parts.push_back(std::move(part));
    // Skips the line break and the delimiter: with next at 100 and --abc, pos becomes 107.
    pos = next + 2 + delim.size();
  }
}

// Names compare without regard to case; of repeated headers the first one counts, and
// headers_named gives them all.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::headers_named(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

// Parses with exceptions turned off, so a broken body gives nullopt. A body of null is valid and
// gives a JSON null instead.
std::optional<nlohmann::ordered_json> RecordedRequest::json() const {
  auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::vector<RecordedPart> RecordedRequest::parts_named(std::string_view name) const {
  std::vector<RecordedPart> out;
  for (const auto& p : parts) {
    if (p.name == name) out.push_back(p);
  }
  return out;
}

// dump() throws on strings that are not valid UTF-8, so binary bodies have to go through bytes().
Reply Reply::json(const nlohmann::ordered_json& body, int status) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::malformed_json(int status) {
  Reply r;
  r.status = status;
  // The string and the object are never closed, so a JSON parser fails at the end of the input.
  r.body = R"({"text": "abgeschnitten)";
  return r;
}

Reply Reply::close_connection() {
  Reply r;
  r.drop = true;
  return r;
}

Reply Reply::status_only(int status) {
  Reply r;
  r.status = status;
  // With body and content type both empty, respond() sets no content at all.
  r.content_type.clear();
  return r;
}

// The piece is sent again after each interval by stream(), until the client leaves or the server
// stops.
Reply Reply::endless(std::string piece, std::chrono::milliseconds every, int status) {
  Reply r = text(status, std::move(piece));
  r.repeat_every = every;
  return r;
}

Reply Reply::bytes(std::string data, std::string content_type) {
  return text(200, std::move(data), std::move(content_type));
}

Reply Reply::redirect(int status, std::string location) {
  Reply r = status_only(status);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Announces more bytes than are sent: a body of 10 with 5 missing gets a Content-Length of 15.
// This and the modifiers below return a changed copy, so they can be chained. Combined with
// without_length() it has no effect, as a chunked answer announces no length.
Reply Reply::cut_short(std::size_t missing) const {
  Reply r = *this;
  r.short_by = missing;
  return r;
}

Reply Reply::without_length() const {
  Reply r = *this;
  r.chunked = true;
  return r;
}

// The wait comes before anything is sent, and also before a dropped connection.
Reply Reply::after(std::chrono::milliseconds d) const {
  Reply r = *this;
  r.delay = d;
  return r;
}

Reply Reply::trickle(std::chrono::milliseconds every, std::size_t bytes) const {
  Reply r = *this;
  r.chunk_delay = every;
  // At least one byte per piece, as a piece of zero bytes would never get through the body.
  r.chunk_bytes = std::max<std::size_t>(1, bytes);
  return r;
}

// Builds a reply from a control request. Of json, body and body_base64 the first one present
// supplies the body: {"status": 503, "body": "x"} gives a 503 with text/plain. A field of the
// wrong type throws inside and ends as nullopt, as does undecodable base64.
std::optional<Reply> Reply::from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  try {
    Reply r;
    r.status = j.value("status", 200);
    if (j.contains("json")) {
      r.body = j.at("json").dump();
    } else if (j.contains("body")) {
      r.body = j.at("body").get<std::string>();
      r.content_type = j.value("content_type", std::string("text/plain"));
    } else if (j.contains("body_base64")) {
      auto data = kestavion_base::base64::decode(j.at("body_base64").get<std::string>());
      if (!data) return std::nullopt;
      r.body.assign(data->begin(), data->end());
      r.content_type = "application/octet-stream";
    }
    // Comes after the body, so that an explicit type overrides the one chosen with it.
    if (j.contains("content_type")) r.content_type = j.at("content_type").get<std::string>();
    // Replaces whatever body was given above but leaves its content type.
    if (j.value("malformed_json", false)) r.body = malformed_json().body;
    r.drop = j.value("drop", false);
    r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
    r.chunk_delay = std::chrono::milliseconds(j.value("chunk_delay_ms", 0));
    r.chunk_bytes = std::max<std::size_t>(1, j.value("chunk_bytes", std::size_t{1}));
    r.short_by = j.value("short_by", std::size_t{0});
    r.chunked = j.value("chunked", false);
    if (j.contains("headers")) {
      for (const auto& [k, v] : j.at("headers").items()) r.headers.emplace_back(k, v.get<std::string>());
    }
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

Reply FakeApiServer::no_update() {
  // The running version itself: nothing newer. The package is never fetched.
  return Reply::json({{"version", KESTAVION_TESTING_PROGRAM_VERSION},
                      {"notes", ""},
                      {"package", {{"url", "http://127.0.0.1/kein-update"}, {"signature", "kein Update"}}}});
}

Reply FakeApiServer::transcription(std::string_view text, std::optional<std::string_view> language) {
  nlohmann::ordered_json j;
  j["text"] = text;
  // The field is present even without a language, then as JSON null.
  j["language"] = language ? nlohmann::ordered_json(*language) : nlohmann::ordered_json(nullptr);
  return Reply::json(j);
}

Reply FakeApiServer::chat_completion(std::string_view content) {
  nlohmann::ordered_json j;
  j["id"] = "chatcmpl-fake";
  j["object"] = "chat.completion";
  j["choices"] = nlohmann::ordered_json::array(
      {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}});
  return Reply::json(j);
}

nlohmann::json to_json(const RecordedRequest& r) {
  const auto text = [](const std::string& s) {
    // Keeps the JSON dump from failing on binary bodies.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  nlohmann::json j;
  j["method"] = r.method;
  j["path"] = r.path;
  j["query"] = r.query;
  j["headers"] = nlohmann::json::array();
  // Pairs in an array rather than an object, which would keep only one of several headers with the
  // same name.
  for (const auto& [n, v] : r.headers) j["headers"].push_back({n, v});
  // Dumping with replacement and parsing again turns each invalid byte into a replacement
  // character. The text can then be longer than the body: a lone byte 0xff becomes three bytes,
  // while body_size still says 1.
  j["body"] = nlohmann::json::parse(text(r.body));
  j["body_size"] = r.body.size();
  j["parts"] = nlohmann::json::array();
  for (const auto& p : r.parts) {
    nlohmann::json pj;
    pj["name"] = p.name;
    pj["filename"] = p.filename ? nlohmann::json(*p.filename) : nlohmann::json(nullptr);
    pj["content_type"] = p.content_type ? nlohmann::json(*p.content_type) : nlohmann::json(nullptr);
    pj["size"] = p.data.size();
    pj["data"] = nlohmann::json::parse(text(p.data));
    j["parts"].push_back(std::move(pj));
  }
  return j;
}

struct FakeApiServer::Impl {
  Options options;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<size_t> accepted{0};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request was recorded, or the server stops
  bool stopping = false;
  // Lets the constructor tell a loop that failed at once from one that has not started yet.
  bool loop_ended = false;
  std::vector<RecordedRequest> recorded;
  // Each queued reply is used once, in order; handlers and defaults stay until they are replaced
  // or reset.
  std::map<std::string, std::deque<Reply>> queued;
  std::map<std::string, Handler> handlers = builtin_handlers();
  std::map<std::string, Reply> defaults = builtin_defaults();
  // Asked only when queue, handler and default have nothing for the request, so a scripted reply
  // overrides a route.
  std::vector<Route> routes;
  std::vector<Route> control_routes;

  // The first route that takes the request; control requests are not recorded.
  std::optional<Reply> route(const RecordedRequest& r, bool control_request) {
    std::vector<Route> candidates;
    {
      std::lock_guard lock(mutex);
      // Copies the list so that the routes run without the mutex; a route may then call this
      // server's methods without deadlock.
      candidates = control_request ? control_routes : routes;
    }
    for (const auto& route : candidates) {
      if (auto reply = route(r)) return reply;
    }
    return std::nullopt;
  }

  // Only builds the record; handle() stores it, while control() merely shows it to the control
  // routes.
  RecordedRequest record(const httplib::Request& req) const {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    // The target still has the query that path lacks: /a?x=1 gives x=1.
    if (const auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    std::optional<std::string> multipart_type;
    for (const auto& [n, v] : req.headers) {
      // The library adds these entries itself; the client never sent them.
      if (n == "REMOTE_ADDR" || n == "REMOTE_PORT" || n == "LOCAL_ADDR" || n == "LOCAL_PORT") continue;
      if (n == kMultipartStash) {
        multipart_type = v;
        // Undoes the renaming done before routing, so tests see the header under its real name.
        r.headers.emplace_back("Content-Type", v);
        continue;
      }
      r.headers.emplace_back(n, v);
    }
    r.body = req.body;
    if (multipart_type) {
      // Stays true when the body cannot be split; parts is then empty and the raw body is still
      // there.
      r.multipart = true;
      if (auto parts = parse_multipart(*multipart_type, r.body)) r.parts = std::move(*parts);
    }
    return r;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // With the control option off, these paths are recorded and answered like any others.
    if (options.control && std::string_view(req.path).starts_with(kControlPrefix)) {
      control(req, res);
      return;
    }
    RecordedRequest r = record(req);
    const auto key = key_of(r.method, r.path);
    Reply reply;
    Handler handler;
    bool found = true;
    {
      // Recording and choosing under one lock gives simultaneous requests different queued
      // replies, in the order they were recorded.
      std::lock_guard lock(mutex);
      recorded.push_back(r);
      // A used-up queue falls through: with two replies scripted and a default set, the third
      // request gets the default.
      if (auto q = queued.find(key); q != queued.end() && !q->second.empty()) {
        reply = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto h = handlers.find(key); h != handlers.end()) {
        // Copied here and called after the lock is released, so a handler may use this server's
        // methods.
        handler = h->second;
      } else if (auto d = defaults.find(key); d != defaults.end()) {
        reply = d->second;
      } else {
        found = false;
      }
    }
    // Announced before the handler and the delay run, so wait_for() reports a request's arrival,
    // not its answer.
    changed.notify_all();
    if (handler) reply = handler(r);
    if (!found) {
      auto routed = route(r, false);
      reply = routed ? std::move(*routed) : Reply::json({{"error", "not found"}}, 404);
    }
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex);
      // stop() ends the wait early, so a long delay does not hold up shutdown.
      changed.wait_for(lock, reply.delay, [&] { return stopping; });
    }
    if (reply.drop) {
      drop_connection(req);
      return;
    }
    if (reply.repeat_every) {
      stream(res, reply);
      return;
    }
    if (reply.chunk_delay.count() > 0 || reply.short_by > 0 || reply.chunked) {
      respond_slowly(res, reply);
      return;
    }
    respond(res, reply);
  }

  // The library calls the provider again and again until it returns false. It runs after handle()
  // has returned, so it holds its own copy of the reply.
  void stream(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    for (const auto& [n, v] : reply.headers) res.set_header(n, v);
    res.set_chunked_content_provider(reply.content_type, [this, reply](size_t, httplib::DataSink& sink) {
      if (!sink.write(reply.body.data(), reply.body.size())) return false;  // the client went away
      std::unique_lock lock(mutex);
      // The wait yields true when the server stops, hence the negation: true goes on with the next
      // piece, false ends the answer.
      return !changed.wait_for(lock, *reply.repeat_every, [&] { return stopping; });
    });
  }

  // The body in pieces of chunk_bytes with chunk_delay between them; a short body stops after its
  // real bytes (the connection closes), a chunked one ends with the last chunk.
  void respond_slowly(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    for (const auto& [n, v] : reply.headers) res.set_header(n, v);
    // Without a pause between pieces there is nothing to split for, so the whole body goes out as
    // one.
    const std::size_t piece = reply.chunk_delay.count() > 0 ? reply.chunk_bytes : std::max<std::size_t>(1, reply.body.size());
    // Waits between pieces; false when the server stops.
    auto pause = [this, reply] {
      if (reply.chunk_delay.count() == 0) return true;
      std::unique_lock lock(mutex);
      return !changed.wait_for(lock, reply.chunk_delay, [&] { return stopping; });
    };
    if (reply.chunked) {
      // The count is on the heap because the lambda cannot change its own captures, and copies of
      // the provider have to share it.
      auto sent = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider(reply.content_type, [reply, piece, pause, sent](size_t, httplib::DataSink& sink) {
        if (*sent >= reply.body.size()) {
          sink.done();
          return true;
        }
        const auto n = std::min(piece, reply.body.size() - *sent);
        if (!sink.write(reply.body.data() + *sent, n)) return false;
        *sent += n;
        return pause();
      });
      return;
    }
    res.set_content_provider(reply.body.size() + reply.short_by, reply.content_type,
                             [reply, piece, pause](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= reply.body.size()) return false;  // short: close the connection
                               // With a body of 10, short_by 5 and pieces of 4, the announced
                               // length is 15. Offsets 0, 4 and 8 send 4, 4 and 2 bytes; at offset
                               // 10 the provider gives up and the client misses 5 bytes.
                               const auto n = std::min({length, piece, reply.body.size() - offset});
                               if (!sink.write(reply.body.data() + offset, n)) return false;
                               return pause();
                             });
  }

  static void respond(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    for (const auto& [n, v] : reply.headers) res.set_header(n, v);
    // An empty body with a content type still sends that header; only status_only() replies and
    // the like send none.
    if (!reply.body.empty() || !reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
  }

  void control(const httplib::Request& req, httplib::Response& res) {
    const auto bad = [&](std::string_view why) { respond(res, Reply::json({{"error", why}}, 400)); };
    // Added routes come first, since everything below refuses paths it does not know.
    if (auto routed = route(record(req), true)) return respond(res, *routed);
    const auto body = nlohmann::json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
    if (req.path == "/__fake/requests" && req.method == "GET") {
      auto all = nlohmann::json::array();
      {
        std::lock_guard lock(mutex);
        // The lock covers only the conversion; turning the result into text happens after it is
        // released.
        for (const auto& r : recorded) all.push_back(to_json(r));
      }
      res.status = 200;
      // Bodies are already valid text by now, but paths, queries and headers may still hold
      // invalid bytes, on which a strict dump would throw.
      res.set_content(all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
      return;
    }
    if (req.method != "POST") return bad("unknown control request");
    if (body.is_discarded() || !body.is_object()) return bad("body is not a JSON object");
    if (req.path == "/__fake/reset") {
      reset();
    } else if (req.path == "/__fake/script" || req.path == "/__fake/default") {
      const auto method = body.value("method", std::string("POST"));
      const auto path = body.value("path", std::string());
      if (path.empty()) return bad("path missing");
      // Taken only in this branch, because reset() locks the same mutex itself.
      std::lock_guard lock(mutex);
      if (req.path == "/__fake/default") {
        auto reply = Reply::from_json(body.value("reply", nlohmann::json()));
        if (!reply) return bad("reply malformed");
        defaults[key_of(method, path)] = *reply;
      } else {
        if (!body.contains("replies") || !body["replies"].is_array()) return bad("replies missing");
        auto& q = queued[key_of(method, path)];
        for (const auto& rj : body["replies"]) {
          auto reply = Reply::from_json(rj);
          if (!reply) return bad("reply malformed");
          q.push_back(*reply);
        }
      }
    } else {
      return bad("unknown control request");
    }
    respond(res, Reply::json({{"ok", true}}));
  }

  // Added routes, control routes and the connection count survive, so a fake attached to this
  // server keeps working after a reset.
  void reset() {
    std::lock_guard lock(mutex);
    recorded.clear();
    queued.clear();
    handlers = builtin_handlers();
    defaults = builtin_defaults();
  }
};

FakeApiServer::FakeApiServer() : FakeApiServer(Options{}) {}

// Returns only once the accept loop runs, so a test can connect or stop the server right away.
// Hooks and routes are set up before the thread starts, as it uses them from then on.
FakeApiServer::FakeApiServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  auto& svr = impl_->server;
  // An idle kept-alive connection occupies a worker; this frees it after one second.
  svr.set_keep_alive_timeout(1);
  // Answers go out at once: without this, the header and body writes meet delayed acknowledgements.
  svr.set_tcp_nodelay(true);
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request object belongs to the server's worker and is not const itself.
    auto& r = const_cast<httplib::Request&>(req);
    auto it = r.headers.find("Content-Type");
    if (it != r.headers.end() && lower(it->second).starts_with("multipart/form-data")) {
      // Copied first, because erase() destroys the header it stands in.
      auto value = it->second;
      r.headers.erase(it);
      r.headers.emplace(kMultipartStash, std::move(value));
    }
    // Lets normal routing go on, now with the renamed header.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // CORS for the pages: a preflight is answered here (and not recorded); every answer to a page
  // carries its origin.
  svr.Options(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 204;
    // A foreign page gets a bare 204, which its browser takes as a refusal. The allowed origin
    // itself is added by the post-routing hook.
    if (!page_origin(req)) return;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", req.has_header("Access-Control-Request-Headers")
                                                       ? req.get_header_value("Access-Control-Request-Headers")
                                                       : std::string("Authorization, Content-Type"));
    res.set_header("Access-Control-Max-Age", "600");
  });
  svr.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (auto origin = page_origin(req)) {
      res.set_header("Access-Control-Allow-Origin", *origin);
      // The answer depends on the asking page, so a cache must not give it to another.
      res.set_header("Vary", "Origin");
    }
  });
  // The library owns and deletes the queue. The plain pointer to the shared state holds because
  // stop() joins the thread before that state is destroyed.
  svr.new_task_queue = [impl = impl_.get()] { return new CountingTaskQueue(impl->accepted); };
  auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  svr.Get(".*", handler);
  svr.Post(".*", handler);
  svr.Put(".*", handler);
  svr.Patch(".*", handler);
  svr.Delete(".*", handler);
  if (options.port == 0) {
    // Port 0 lets the system pick a free one, so several servers can run side by side.
    impl_->port = svr.bind_to_any_port("127.0.0.1");
  } else {
    // bind_to_port only tells success or failure; -1 lets the one check below cover both cases.
    impl_->port = svr.bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  }
  if (impl_->port <= 0) throw std::runtime_error("fake API server: cannot bind to 127.0.0.1");
  // The socket listens from here on; connections wait in its backlog until the loop accepts.
  impl_->thread = std::thread([impl = impl_.get()] {
    pthread_setname_np(pthread_self(), "fake-api-server");
    // Blocks until stop() is called or the loop fails; either way the flag below is set.
    impl->server.listen_after_bind();
    {
      std::lock_guard lock(impl->mutex);
      impl->loop_ended = true;
    }
    impl->changed.notify_all();
  });
  // stop() only reaches a loop that is already running; wait for it so that an early stop is
  // never lost. The server offers no notification, so look every millisecond.
  while (!svr.is_running()) {
    std::unique_lock lock(impl_->mutex);
    if (impl_->loop_ended) throw std::runtime_error("fake API server: the accept loop ended at once");
    impl_->changed.wait_for(lock, std::chrono::milliseconds(1));
  }
}

FakeApiServer::~FakeApiServer() { stop(); }

// May be called repeatedly; the destructor calls it again. The flag goes first, so that workers
// waiting in a delay or between pieces give up, since the join lasts until the loop has ended.
void FakeApiServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  // A thread cannot join itself, hence the check of its id.
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

// Returns when a stop has been requested, which may be before the server thread has ended.
void FakeApiServer::wait_stopped() const {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return impl_->stopping; });
}

int FakeApiServer::port() const { return impl_->port; }
std::string FakeApiServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
// Nothing strips the prefix: requests sent below this address are recorded and looked up with
// /proxy in their path.
std::string FakeApiServer::proxy_url() const { return base_url() + "/proxy"; }

// Appends to replies still waiting, so a second call extends the script instead of replacing it.
void FakeApiServer::script(std::string_view method, std::string_view path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  auto& q = impl_->queued[key_of(method, path)];
  for (auto& r : replies) q.push_back(std::move(r));
}

// Has no visible effect while a handler is set for the same method and path, as handlers are
// looked up first.
void FakeApiServer::set_default(std::string_view method, std::string_view path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaults[key_of(method, path)] = std::move(reply);
}

// The handler runs on the server's worker threads, possibly several at a time, so it must guard
// its own state.
void FakeApiServer::set_handler(std::string_view method, std::string_view path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[key_of(method, path)] = std::move(handler);
}

// Routes are asked in the order they were added, and the first to return a reply wins.
void FakeApiServer::add_route(Route route) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back(std::move(route));
}

// Asked only when the control option is on, and before the built-in commands.
void FakeApiServer::add_control_route(Route route) {
  std::lock_guard lock(impl_->mutex);
  impl_->control_routes.push_back(std::move(route));
}

void FakeApiServer::reset() { impl_->reset(); }

// Returns a copy, as the workers may add records at any moment.
std::vector<RecordedRequest> FakeApiServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

// Matches the path exactly, without its query, whatever the method.
std::vector<RecordedRequest> FakeApiServer::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeApiServer::count(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<size_t>(std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                                           [&](const RecordedRequest& r) { return r.path == path; }));
}

// Counts since construction; reset() does not set it back.
size_t FakeApiServer::connections() const { return impl_->accepted.load(); }

// Counts all requests recorded since the last reset, not just new ones: with two already there,
// waiting for one more needs n = 3. Returns at once if enough have arrived, and false after the
// timeout.
bool FakeApiServer::wait_for(std::string_view path, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                                             [&](const RecordedRequest& r) { return r.path == path; })) >= n;
  });
}

}  // namespace kestavion_testing
