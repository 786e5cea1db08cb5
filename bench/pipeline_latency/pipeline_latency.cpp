// Latency of whole dictations on this machine, against fake API servers on loopback that answer at
// once: over TLS (a test certificate authority made at start and trusted by the client, see
// test_trust.hpp) and over plain HTTP; at 2, 10, 30 and 60 s of German speech from a real-time
// virtual microphone (48 kHz stereo); with a dictionary of 200 entries (7 of them hit) and 20
// snippets (1 hit). The account key is kept by a real Secret Service (the benchmark runs itself
// inside scripts/with-keyring.sh), as a user has it.
//
// Reported per length (min / median over the runs):
//   release -> request   from the hotkey's release to the transcription request's head arriving at
//                        the server (the request has left), and to its body complete there
//   answer -> text       from the last answer leaving the server to the text in the target window
//   answer -> idle       ... to the pipeline back in idle, records and hit counts written
//   CPU while recording  of the whole process and of the speech-preparation worker alone, in % of one core
//   RSS                  resident memory after the dictation
// Then, side by side at 10 and 60 s over TLS, release -> request of a dictation on a kept
// connection, of the first dictation of a fresh process (after the start-up prewarm; three
// processes each by default), of one whose connection the server closed before the press, and of
// one whose connection it closed while the key was held, with their ratios to the kept one: now
// (the press keeps a connection ready with the account status request) and as before (the press
// only opens a TCP connection, as it still does when the API server is not at the proxy's origin);
// answer -> text with the account key read through the credential store as before (every read a
// D-Bus round trip) and as now (kept in memory after the first read); resident memory after the
// first and after 50 dictations of mixed length (the microphone 10 times faster than real time);
// and the cost of one request on a new connection (TLS and plain).
//
//   pipeline_latency_bench [--quick] [--http-only | --memory-only | --kept-only] [--runs N] [--first-runs N] [--lengths 2,10,30,60]
//                          [--compare 10,60]
//   KV_BENCH_LOG=info pipeline_latency_bench ...   also shows the program's log lines, with a line
//                                                  "RELEASE" where each release is measured from, and
//                                                  "REQUEST HEAD" / "REQUEST BODY" where the server saw them
#include "kestavion_audio/capture.hpp"
#include "kestavion_base/http.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_base/memory.hpp"
#include "kestavion_core/config.hpp"
#include "kestavion_core/pipeline.hpp"
#include "kestavion_core/pipeline_prewarm.hpp"
#include "kestavion_persona/builtins.hpp"
#include "kestavion_platform/audio_host_driver.hpp"
#include "kestavion_platform/credentials.hpp"
#include "kestavion_platform/env.hpp"
#include "kestavion_platform/virtual_desktop.hpp"
#include "kestavion_testing/audio_fixtures.hpp"
#include "kestavion_testing/fake_api_server.hpp"
#include "kestavion_testing/temp_dir.hpp"
#include "kestavion_testing/test_pki.hpp"
#include "test_trust.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <functional>
#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

using namespace kestavion_core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace vd = kestavion_platform::virtual_desktop;
namespace drv = kestavion_platform::audio::driver;
namespace fixtures = kestavion_testing::audio;
using kestavion_testing::FakeApiServer;
using kestavion_testing::Reply;
using Clock = std::chrono::steady_clock;

// The transcript the fake server answers with: seven words of it are dictionary entries (one
// spoken in two words), one is a snippet trigger.
constexpr std::string_view kTranscript =
    "Hallo Welt, das ist ein Test der Latenz mit kesta vion und dem Diktat am Montag, grußformel";
constexpr std::string_view kRewritten = "Hallo Welt, das ist ein Test der Latenz mit Kestavion am Montag.";
// The waits the injection prescribes on this road: the paste's 30 ms before Ctrl+V (the target is
// still the foreground window, so there is no focus settle).
constexpr double kPasteWaitMs = 30.0;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "pipeline_latency_bench: {}\n", what);
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double min = 0, median = 0;
};
Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

// ---- fake proxies ---------------------------------------------------------------------------------

// What one dictation's requests met: when the transcription request began to arrive (its head:
// the request has left the client) and when its body was complete, and when the last answer left.
struct Stamps {
  std::atomic<Clock::rep> request_at{0};
  std::atomic<Clock::rep> request_complete_at{0};
  std::atomic<Clock::rep> answered_at{0};
  std::atomic<bool> rewrite{false};
  std::atomic<int> status_requests{0};  // account status requests that made the connection ready

  static Clock::rep now() { return Clock::now().time_since_epoch().count(); }
  void clear() {
    request_at = 0;
    request_complete_at = 0;
    answered_at = 0;
    status_requests = 0;
  }
};

// A fake proxy on loopback, plain or TLS: answers the transcription and chat requests at once
// and stamps them, and the account status request that keeps the connection ready; the
// transcription handler reads the body itself, so the head's arrival is seen.
// close_connections() closes the server's end of every connection it has accepted, at once, as a
// server does with idle connections it no longer keeps (the client sees the end of the stream).
template <class Server>
class LocalProxy {
 public:
  using Make = std::function<std::unique_ptr<Server>()>;
  explicit LocalProxy(std::string scheme, Make make = [] { return std::make_unique<Server>(); })
      : scheme_(std::move(scheme)), make_(std::move(make)) {
    start();
  }
  ~LocalProxy() { stop(); }

  // The server runs in this process: its accepted sockets are the descriptors whose local end is
  // the listening port and that have a peer. Each is shut down for both directions; the server's
  // worker then sees the connection end and closes it. Returns how many were closed.
  int close_connections() const {
    int closed = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(entry.path().filename().c_str());
      sockaddr_in local{}, peer{};
      socklen_t local_len = sizeof local, peer_len = sizeof peer;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.sin_family != AF_INET) continue;
      if (ntohs(local.sin_port) != port_) continue;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;  // the listening socket
      if (::shutdown(fd, SHUT_RDWR) == 0) ++closed;
    }
    return closed;
  }

  std::string base_url() const { return fmt::format("{}://127.0.0.1:{}", scheme_, port_); }
  std::string proxy_url() const { return base_url() + "/proxy"; }

  Stamps stamps;

 private:
  void start() {
    server_ = make_();
    auto& server = *server_;
    if (!server.is_valid()) die(scheme_ + " server: not usable (certificate or key?)");
    // As servers answer: without waiting to fill a segment (over TLS the head and the body of an
    // answer are written apart, and the client's delayed acknowledgement would hold the body back).
    server.set_tcp_nodelay(true);
    // Idle connections are kept as common front-end servers keep them by default (75 s, 1000
    // requests), not by the test library's 5 s: a recording of 10 s or more must not outlive them.
    server.set_keep_alive_timeout(75);
    server.set_keep_alive_max_count(1000);
    const auto answer = [](httplib::Response& res, const Reply& r) { res.set_content(r.body, r.content_type.c_str()); };
    server.Post(std::string(FakeApiServer::kTranscriptions),
                [this, answer](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
                  Clock::rep none = 0;
                  const bool first = stamps.request_at.compare_exchange_strong(none, Stamps::now());
                  if (first && std::getenv("KV_BENCH_LOG")) kestavion_base::log::info("bench", "REQUEST HEAD");
                  const auto ignore = [](const char*, size_t) { return true; };
                  if (req.is_multipart_form_data()) {
                    read([](const httplib::MultipartFormData&) { return true; }, ignore);
                  } else {
                    read(ignore);
                  }
                  if (first) stamps.request_complete_at = Stamps::now();
                  if (first && std::getenv("KV_BENCH_LOG")) kestavion_base::log::info("bench", "REQUEST BODY");
                  auto reply = FakeApiServer::transcription(kTranscript);
                  if (!stamps.rewrite) stamps.answered_at = Stamps::now();
                  answer(res, reply);
                });
    server.Post(std::string(FakeApiServer::kChatCompletions), [this, answer](const httplib::Request&, httplib::Response& res) {
      auto reply = FakeApiServer::chat_completion(kRewritten);
      stamps.answered_at = Stamps::now();
      answer(res, reply);
    });
    server.Get("/account/me", [this](const httplib::Request&, httplib::Response& res) {
      ++stamps.status_requests;
      res.set_content(R"({"user":{"name":"Anna","email":"anna@example.test","emailVerified":true}})", "application/json");
    });
    server.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) die(scheme_ + " server: cannot listen");
    thread_ = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }

  void stop() {
    server_->stop();
    thread_.join();
    server_.reset();  // its connections are closed by now
  }

  std::string scheme_;
  std::function<std::unique_ptr<Server>()> make_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread thread_;
};

using HttpProxy = LocalProxy<httplib::Server>;
using TlsProxy = LocalProxy<httplib::SSLServer>;

// A TLS proxy with the test authority's server certificate.
TlsProxy::Make tls_server(const kestavion_testing::TestPki& pki) {
  return [cert = pki.server_cert.string(), key = pki.server_key.string()] {
    return std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  };
}

// Either kind, for the code that does not care.
struct Proxy {
  Stamps& stamps;
  std::string base_url;
  std::string proxy_url;
  std::function<int()> close_connections;
};
template <class P>
Proxy proxy_of(P& p) {
  return {p.stamps, p.base_url(), p.proxy_url(), [&p] { return p.close_connections(); }};
}

// ---- the machine around one dictation ------------------------------------------------------------

// A microphone recording of about `seconds` s: German speech with a little silence around it.
fs::path speech_of(double seconds) {
  fixtures::SpeechOptions o{.sample_rate = 48000, .channels = 2};
  if (seconds < 5) {
    o.text = "Hallo Welt, ein kurzer Test.";
  } else {
    o.text.clear();
    for (int i = 0; i < std::max(1, static_cast<int>(seconds / 8.5)); ++i) {
      o.text += fixtures::kLongSentence;
      o.text += " ";
    }
  }
  auto bare = fixtures::speech_clip(o);
  if (!bare) die(bare.error());
  const double speech = static_cast<double>(bare->frames()) / o.sample_rate;
  o.lead_silence_s = 0.3;
  o.trail_silence_s = std::max(0.2, seconds - speech - o.lead_silence_s);
  auto path = fixtures::speech_wav(o);
  if (!path) die(path.error());
  return *path;
}

std::vector<kestavion_dictionary::DictionaryEntry> dictionary_entries() {
  std::vector<kestavion_dictionary::DictionaryEntry> out;
  const auto add = [&](std::string from, std::string to) {
    kestavion_dictionary::DictionaryEntry e;
    e.id = kestavion_dictionary::Uuid::new_v4();
    e.from = std::move(from);
    e.to = std::move(to);
    out.push_back(std::move(e));
  };
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"kesta vion", "Kestavion"}, {"hallo", "Hallo"}, {"welt", "Welt"}, {"test", "Test"},
           {"latenz", "Latenz"}, {"diktat", "Diktat"}, {"montag", "Montag"}}) {
    add(from, to);
  }
  for (int i = 0; i < 193; ++i) add(fmt::format("fachwort{}", i), fmt::format("Fachwort-{}", i));
  return out;
}

std::vector<kestavion_snippets::TextSnippet> snippets() {
  std::vector<kestavion_snippets::TextSnippet> out;
  for (int i = 0; i < 20; ++i) {
    kestavion_snippets::TextSnippet s;
    s.id = kestavion_dictionary::Uuid::new_v4();
    s.trigger = i == 0 ? "grußformel" : fmt::format("baustein{}", i);
    s.replacement = i == 0 ? "Viele Grüße\nAnna" : fmt::format("Textbaustein Nummer {}", i);
    out.push_back(std::move(s));
  }
  return out;
}

struct Run {
  double release_to_request = 0;           // the request's head at the server
  double release_to_request_complete = 0;  // its body too
  double answer_to_text = 0;
  double answer_to_idle = 0;
  double cpu_process_pct = 0;
  double cpu_worker_pct = 0;
  double rss_mib = 0;
  int status_requests = 0;  // account status requests that made the connection ready
  int closed = 0;           // connections the server closed around the dictation
};

// Seconds of CPU the process has used.
double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Seconds of CPU the threads of that name have used (their scheduler statistics, in nanoseconds).
// A thread made by another one starts with its name: onnxruntime's idle helper thread, made when
// the model session is, shares the worker's name and is counted with it.
double threads_cpu_s(std::string_view name) {
  double ns_total = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream sched(task.path() / "schedstat");
    double ns = 0;
    sched >> ns;
    ns_total += ns;
  }
  return ns_total / 1e9;
}

double status_mib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  }
  return 0.0;
}

// How the account key is read: as the program does now (the Secret Service behind the memory of
// CachedCredentialStore) or as it did before (every read a Secret Service call).
enum class KeyStore { Program, Uncached };

std::shared_ptr<kestavion_platform::credentials::CredentialStore> key_store(KeyStore kind) {
  namespace creds = kestavion_platform::credentials;
  if (kind == KeyStore::Uncached) return std::make_shared<creds::SecretServiceStore>();
  static const auto program = std::make_shared<creds::CachedCredentialStore>(std::make_shared<creds::SecretServiceStore>());
  return program;
}

// What happens to the kept connection around one dictation.
enum class ServerClose { Never, BeforePress, WhileHeld };

// Where the API server is: at the proxy's origin, as the built-in addresses have it (the press then
// keeps a ready connection with the account status request), or elsewhere (the press only opens a
// TCP connection ahead, as every press did before).
enum class Api { AtProxy, Elsewhere };
constexpr const char* kApiElsewhere = "http://127.0.0.1:9";

// One process's dictation set-up: data folder with the dictionary and snippets, the account key,
// the proxy (which is also the API server, as the built-in addresses have it), and one pipeline
// kept across dictations as the program keeps it.
class Dictations {
 public:
  Dictations(Proxy proxy, const std::string& persona_id, KeyStore store = KeyStore::Program, Api api = Api::AtProxy)
      : proxy_(proxy),
        temp_("kv-latency"),
        env_({{"KESTAVION_DATA_DIR", temp_.path().string()},
              {"KESTAVION_PROXY_URL", proxy.proxy_url},
              {"KESTAVION_API_URL", api == Api::AtProxy ? proxy.base_url : kApiElsewhere}}),
        store_(key_store(store)) {
    proxy_.stamps.rewrite = persona_id != "roh";
    (void)config::update_config([](config::AppConfig& c) {
      c.cloud.kestavion_api_key = "sk-bench";
      c.app_styles.auto_detect = false;
      c.app_styles.default_ = "keep";  // no persona of that id: the chosen one stays
    });
    auto dictionary = kestavion_dictionary::LocalJsonDictionary::empty(temp_.path() / "dictionary.json");
    if (!dictionary.replace_entries(dictionary_entries())) die("dictionary not written");
    auto snips = kestavion_snippets::LocalJsonSnippets::empty(temp_.path() / "text_snippets.json");
    if (!snips.replace_entries(snippets())) die("snippets not written");

    auto personas = kestavion_persona::builtin_personas();
    kestavion_persona::Persona chosen = personas.front();
    for (const auto& p : personas)
      if (p.persona.id == persona_id) chosen = p;
    auto [active, rewriter] = persona_runtime::activate(chosen);
    // Start-up makes the speech-to-text provider when the settings hold an account key.
    auto provider = kestavion_llm_mistral::VoxtralProvider::with_default_base("sk-bench");
    if (!provider) die(provider.error().display());
    cells_.emplace(PipelineCells{
        kestavion_base::Locked<std::optional<kestavion_llm_mistral::VoxtralProvider>>(std::move(*provider)),
        kestavion_base::Locked(std::move(*kestavion_dictionary::LocalJsonDictionary::open(temp_.path() / "dictionary.json"))),
        kestavion_base::Locked(std::move(active)), kestavion_base::Locked(std::move(rewriter)),
        kestavion_base::Locked(std::move(personas))});
    snippets_ = kestavion_base::Locked(std::move(*kestavion_snippets::LocalJsonSnippets::open(temp_.path() / "text_snippets.json")));
    pipeline_.emplace(*cells_, states_, levels_);
    pipeline_->set_snippets(*snippets_);
  }

  void prewarm() { start_prewarm(*cells_, snippets_).join(); }

  // `speed`: the microphone this many times faster than real time.
  Run dictate(const fs::path& speech, ServerClose close = ServerClose::Never, double speed = 1.0) {
    const int closed_before = close == ServerClose::BeforePress ? proxy_.close_connections() : 0;
    proxy_.stamps.clear();
    vd::reset();
    const auto pid = vd::open_process({u"C:\\Windows\\System32\\notepad.exe"});
    const auto window = vd::open_window({.pid = pid, .title = u"Unbenannt - Editor"});
    drv::reset();
    auto device = drv::add_device(
        {.name = "Mikrofon", .source = drv::WavFile{speech}, .pacing = drv::Pacing::RealTime, .speed = speed});
    if (!device) die(device.error());
    drv::set_default_input(*device);

    auto idle_rx = states_.subscribe();
    const double worker_before = threads_cpu_s("kv-speech-prep");
    int closed_while_held = 0;
    pipeline_->handle_event(HotkeyEvent::Pressed);
    const auto pressed = Clock::now();
    const double cpu_at_press = process_cpu_s();
    if (close == ServerClose::WhileHeld) {
      std::this_thread::sleep_for(3s);  // the connection made ready at the press is open by now
      closed_while_held = proxy_.close_connections();
    }
    if (!drv::wait_until_drained(*device, 120s)) die("the microphone did not finish");
    const double recorded_s = ms(Clock::now() - pressed) / 1000.0;
    Run r;
    r.cpu_process_pct = 100.0 * (process_cpu_s() - cpu_at_press) / recorded_s;
    r.cpu_worker_pct = 100.0 * (threads_cpu_s("kv-speech-prep") - worker_before) / recorded_s;

    const auto released = Clock::now();
    if (std::getenv("KV_BENCH_LOG")) kestavion_base::log::info("bench", "RELEASE");
    pipeline_->handle_event(HotkeyEvent::Released);
    const auto idle = Clock::now();
    if (pipeline_->state() != PipelineState::Idle || proxy_.stamps.request_at == 0) {
      die(fmt::format("the dictation did not end in idle (state {})", pipeline_state_name(pipeline_->state())));
    }
    // When the text arrived, as the window noted it (not when a thread watching for it woke up,
    // which on a busy machine can be milliseconds later).
    std::optional<Clock::time_point> injected_at;
    for (const auto& item : vd::received(window)) {
      if (item.kind != vd::ReceivedItem::Kind::Key && !item.text.empty()) {
        injected_at = item.at;
        break;
      }
    }
    if (!injected_at) die("no text reached the window");
    const auto at = [](Clock::rep v) { return Clock::time_point(Clock::duration(v)); };
    r.release_to_request = ms(at(proxy_.stamps.request_at) - released);
    r.release_to_request_complete = ms(at(proxy_.stamps.request_complete_at) - released);
    r.answer_to_text = ms(*injected_at - at(proxy_.stamps.answered_at));
    r.answer_to_idle = ms(idle - at(proxy_.stamps.answered_at));
    r.status_requests = proxy_.stamps.status_requests;
    r.closed = closed_before + closed_while_held;
    drv::reset();  // the microphone's recording is the benchmark's memory, not the program's
    r.rss_mib = status_mib("VmRSS:");
    return r;
  }

 private:
  Proxy proxy_;
  kestavion_testing::TempDir temp_;
  kestavion_platform::env::ScopedEnv env_;
  kestavion_platform::credentials::ScopedDefaultStore store_;
  PipelineStateBroadcast states_{kPipelineStateCapacity};
  AudioLevelBroadcast levels_{kAudioLevelCapacity};
  std::optional<PipelineCells> cells_;
  std::optional<kestavion_base::Locked<kestavion_snippets::LocalJsonSnippets>> snippets_;
  std::optional<Pipeline> pipeline_;
};

// ---- reports -------------------------------------------------------------------------------------

void print_series(std::string_view title, const std::map<int, std::vector<Run>>& by_length, double waits_ms) {
  fmt::print("\n{}\n", title);
  fmt::print("  {:>5} {:>4} | {:>24} {:>9} | {:>28} | {:>17} | {:>14} | {:>7}\n", "audio", "runs",
             "release -> request (ms)", "+ body", "answer -> text (ms)", "answer -> idle ms", "CPU rec. %", "RSS MiB");
  fmt::print("  {:>5} {:>4} | {:>11} {:>12} {:>9} | {:>8} {:>8} {:>10} | {:>8} {:>8} | {:>6} {:>7} | {:>7}\n", "s", "",
             "min", "median", "median", "min", "median", "- waits", "min", "median", "proc.", "worker", "after");
  for (const auto& [seconds, runs] : by_length) {
    std::vector<double> a, a_complete, b, c, cpu, worker;
    for (const auto& r : runs) {
      a.push_back(r.release_to_request);
      a_complete.push_back(r.release_to_request_complete);
      b.push_back(r.answer_to_text);
      c.push_back(r.answer_to_idle);
      cpu.push_back(r.cpu_process_pct);
      worker.push_back(r.cpu_worker_pct);
    }
    const auto sa = stats(a), sb = stats(b), sc = stats(c);
    fmt::print("  {:>5} {:>4} | {:>11.2f} {:>12.2f} {:>9.2f} | {:>8.2f} {:>8.2f} {:>10.2f} | {:>8.2f} {:>8.2f} | {:>6.1f} {:>7.2f} | {:>7.1f}\n",
               seconds, runs.size(), sa.min, sa.median, stats(a_complete).median, sb.min, sb.median,
               sb.median - waits_ms, sc.min, sc.median, stats(cpu).median, stats(worker).median, runs.back().rss_mib);
  }
  std::fflush(stdout);
}

// One request on a new connection (a client of its own each, the trusted roots already read):
// median of `n`.
double connection_ms(const std::string& url, int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) {
    auto client = kestavion_base::http::Client::build({.timeout = 10s});
    if (!client) die(client.error().display());
    const auto start = Clock::now();
    auto res = client->send({.method = kestavion_base::http::Method::Get, .url = url});
    if (!res) die(fmt::format("{}: {}", url, res.error().display()));
    v.push_back(ms(Clock::now() - start));
  }
  return stats(v).median;
}

// Runs this program again for one first dictation of a fresh process; its line on standard output.
std::string first_dictation_in_child(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> argv = {"/proc/self/exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, cargs.data(), environ) != 0) die("spawn");
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("first-dictation child failed");
  return text;
}

struct Options {
  bool quick = false;
  bool http_only = false;      // only the plain-HTTP series (no first dictations, no TLS)
  bool memory_only = false;    // only the memory after dictations
  bool kept_only = false;      // only the TLS series on a kept connection (persona roh)
  std::optional<int> runs;     // runs per length instead of the defaults
  int first_runs = 3;          // fresh processes per first-dictation line
  std::vector<int> lengths = {2, 10, 30, 60};
  std::vector<int> compared = {10, 60};  // lengths of the side-by-side comparisons
  std::optional<std::string> first;  // child: "tls" or "http"
  bool prewarm = false;
  bool api_elsewhere = false;
  int first_length = 10;
  fs::path pki_dir;
};

// Runs this program again inside a private D-Bus session with a throw-away Secret Service
// (scripts/with-keyring.sh), unless it already runs in one; returns only when it does.
void ensure_keyring(char** argv) {
  if (std::getenv("KV_KEYRING_SESSION")) return;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) die("cannot find this program: " + ec.message());
  std::vector<std::string> args = {"bash", KV_SOURCE_DIR "/scripts/with-keyring.sh", self.string()};
  for (char** a = argv + 1; *a; ++a) args.emplace_back(*a);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::fflush(stdout);
  execvp("bash", cargs.data());
  die("cannot start scripts/with-keyring.sh");
}

// Resident memory once freed memory had time to go back (as the issue measured it: 4 s after).
double settled_rss_mib() {
  std::this_thread::sleep_for(4s);
  return status_mib("VmRSS:");
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") opt.quick = true;
    else if (a == "--http-only") opt.http_only = true;
    else if (a == "--memory-only") opt.memory_only = true;
    else if (a == "--kept-only") opt.kept_only = true;
    else if (a == "--runs" && i + 1 < argc) opt.runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--first-runs" && i + 1 < argc) opt.first_runs = std::max(1, std::atoi(argv[++i]));
    else if ((a == "--lengths" || a == "--compare") && i + 1 < argc) {
      auto& into = a == "--lengths" ? opt.lengths : opt.compared;
      into.clear();
      std::istringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) into.push_back(std::atoi(item.c_str()));
    }
    else if (a == "--first-dictation" && i + 2 < argc) {
      opt.first = argv[++i];
      opt.pki_dir = argv[++i];
    } else if (a == "--prewarm") opt.prewarm = true;
    else if (a == "--api-elsewhere") opt.api_elsewhere = true;
    else if (a == "--length" && i + 1 < argc) opt.first_length = std::max(1, std::atoi(argv[++i]));
    else die("usage: pipeline_latency_bench [--quick] [--http-only | --memory-only | --kept-only] [--runs N] [--first-runs N] [--lengths 2,10,30,60] [--compare 10,60]");
  }
  ensure_keyring(argv);
  kestavion_base::memory::keep_large_buffers_apart();  // as the program does at start

  // The test authority first, while this process has one thread: the mount namespace that makes
  // the client trust it is inherited by the threads and child processes made later.
  std::optional<kestavion_testing::TempDir> pki_temp;
  if (!opt.first) {
    pki_temp.emplace("kv-latency-pki");
    opt.pki_dir = pki_temp->path();
  }
  const kestavion_testing::TestPki pki{opt.pki_dir / "test-ca.pem", opt.pki_dir / "server.pem", opt.pki_dir / "server-key.pem"};
  std::string tls_note;
  if (!opt.first) {
    if (auto made = kestavion_testing::make_test_pki(opt.pki_dir); !made) die(made.error());
    if (auto trusted = bench_tls::trust_in_this_process(pki.ca_cert, opt.pki_dir); !trusted) tls_note = trusted.error();
  }
  const char* log_filter = std::getenv("KV_BENCH_LOG");
  kestavion_base::log::configure(*kestavion_base::log::Filter::parse(log_filter ? log_filter : "error"), false);

  if (opt.first) {
    std::optional<TlsProxy> tls;
    std::optional<HttpProxy> http;
    if (*opt.first == "tls") tls.emplace("https", tls_server(pki));
    else http.emplace("http");
    const auto speech = speech_of(opt.first_length);
    Dictations d(tls ? proxy_of(*tls) : proxy_of(*http), "roh", KeyStore::Program,
                 opt.api_elsewhere ? Api::Elsewhere : Api::AtProxy);
    if (opt.prewarm) d.prewarm();
    const Run r = d.dictate(speech);
    fmt::print("{:.2f} {:.2f} {:.2f} {}\n", r.release_to_request, r.release_to_request_complete, r.answer_to_text,
               r.status_requests);
    return 0;
  }

  const std::vector<int> lengths = opt.lengths;
  const auto runs_for = [&](int seconds, bool main_series) {
    if (opt.runs) return *opt.runs;
    int n = seconds <= 10 ? 5 : 3;
    if (!main_series) n = seconds <= 10 ? 3 : 2;
    return opt.quick ? std::max(1, n / 2) : n;
  };
  std::map<int, fs::path> speech;
  for (int s : lengths) speech[s] = speech_of(s);
  for (int s : opt.compared) {
    if (!speech.count(s)) speech[s] = speech_of(s);
  }
  for (int s : {2, 5, 10, 30, 60}) {
    if (!speech.count(s)) speech[s] = speech_of(s);  // the warm-up's and the memory phase's
  }

  fmt::print("Dictations against fake servers on loopback; 200 dictionary entries (7 hits), 20 snippets (1 hit);\n"
             "the account key in a Secret Service (gnome-keyring-daemon of a private D-Bus session).\n");
  if (!tls_note.empty()) fmt::print("TLS not measured: {}\n", tls_note);

  if (!opt.memory_only) {
    // The first dictation of a fresh process, release -> request (head) of each run.
    const auto first_dictations = [&](const std::string& protocol, bool warm, int seconds, int runs,
                                      Api api = Api::AtProxy) {
      std::vector<std::string> args = {"--first-dictation", protocol, opt.pki_dir.string(), "--length", std::to_string(seconds)};
      if (warm) args.push_back("--prewarm");
      if (api == Api::Elsewhere) args.push_back("--api-elsewhere");
      std::vector<Run> out;
      for (int i = 0; i < runs; ++i) {
        std::istringstream line(first_dictation_in_child(args));
        Run r;
        line >> r.release_to_request >> r.release_to_request_complete >> r.answer_to_text >> r.status_requests;
        out.push_back(r);
      }
      return out;
    };
    if (!opt.kept_only) {
      fmt::print("\nFirst dictation of a fresh process (10 s, persona roh), {} processes each: release -> request (ms) min, median\n"
                 "  / answer -> text (ms) median\n", opt.first_runs);
    }
    for (const std::string protocol : {"tls", "http"}) {
      if ((protocol == "tls" && !tls_note.empty()) || opt.http_only || opt.kept_only) continue;
      for (const bool warm : {false, true}) {
        std::vector<double> a, a_complete, b;
        for (const auto& r : first_dictations(protocol, warm, 10, opt.first_runs)) {
          a.push_back(r.release_to_request);
          a_complete.push_back(r.release_to_request_complete);
          b.push_back(r.answer_to_text);
        }
        const auto sa = stats(a), sb = stats(b);
        fmt::print("  {:<4} {:<18} {:8.2f} {:8.2f} ({:8.2f} with the body) / {:7.2f}  ({:.2f} without the {:.0f} ms paste wait)\n",
                   protocol, warm ? "after the prewarm" : "without prewarm", sa.min, sa.median, stats(a_complete).median,
                   sb.median, sb.median - kPasteWaitMs, kPasteWaitMs);
      }
    }
    std::fflush(stdout);

    const auto series = [&](Proxy proxy, const std::string& persona, const std::vector<int>& which, bool main_series,
                            KeyStore store = KeyStore::Program, ServerClose close = ServerClose::Never,
                            Api api = Api::AtProxy) {
      Dictations d(proxy, persona, store, api);
      d.dictate(speech[2]);  // warm-up: model session, patterns, tables
      std::map<int, std::vector<Run>> out;
      for (int s : which) {
        for (int i = 0; i < runs_for(s, main_series); ++i) out[s].push_back(d.dictate(speech[s], close));
      }
      return out;
    };

    if (tls_note.empty() && !opt.http_only) {
      TlsProxy tls("https", tls_server(pki));
      const auto kept = series(proxy_of(tls), "roh", lengths, true);
      print_series("TLS, persona roh (paste, no rewrite)", kept, kPasteWaitMs);
      if (opt.kept_only) return 0;
      print_series("TLS, persona standard (rewrite: the last answer is the chat answer)",
                   series(proxy_of(tls), "standard", {10}, false), kPasteWaitMs);

      // No cold connection on any dictation: release -> request side by side, with the connection
      // kept ready from the press (now) and with only a TCP connection opened at the press (before).
      const std::vector<int>& compared = opt.compared;
      const auto runs_of = [&](int s) { return s <= 10 ? opt.first_runs : std::max(1, opt.first_runs - 1); };
      struct Case {
        std::string what;
        std::map<int, std::vector<Run>> now, before;
      };
      std::vector<Case> cases(3);
      cases[0].what = "first dictation of a process (prewarm)";
      cases[1].what = "server closed the connection before press";
      cases[2].what = "server closed the connection while held";
      for (int s : compared) {
        cases[0].now[s] = first_dictations("tls", true, s, runs_of(s));
        cases[0].before[s] = first_dictations("tls", true, s, runs_of(s), Api::Elsewhere);
      }
      for (auto [c, close] : {std::pair{1, ServerClose::BeforePress}, std::pair{2, ServerClose::WhileHeld}}) {
        cases[c].now = series(proxy_of(tls), "roh", compared, false, KeyStore::Program, close);
        cases[c].before = series(proxy_of(tls), "roh", compared, false, KeyStore::Program, close, Api::Elsewhere);
      }
      std::map<int, std::vector<Run>> kept_again;
      if (std::any_of(compared.begin(), compared.end(), [&](int s) { return !kept.count(s); })) {
        kept_again = series(proxy_of(tls), "roh", compared, false);
      }
      const auto& kept_ref = kept_again.empty() ? kept : kept_again;
      fmt::print("\nTLS release -> request (ms): median (min) of the head, and the ratio of the median to that on a kept\n"
                 "connection (target: within 1.5x); now: the connection kept ready from the press with the account status\n"
                 "request; before: only a TCP connection opened at the press\n");
      fmt::print("  {:>4} {:<42} {:>17} {:>6} | {:>17} {:>6}\n", "", "", "now", "ratio", "before", "ratio");
      const auto head = [](const std::vector<Run>& runs) {
        std::vector<double> a;
        for (const auto& r : runs) a.push_back(r.release_to_request);
        return stats(a);
      };
      for (int s : compared) {
        const auto kept_head = head(kept_ref.at(s));
        fmt::print("  {:>2} s {:<42} {:8.2f} ({:6.2f})\n", s, "on a kept connection", kept_head.median, kept_head.min);
        for (const auto& c : cases) {
          const auto now = head(c.now.at(s)), before = head(c.before.at(s));
          fmt::print("  {:>4} {:<42} {:8.2f} ({:6.2f}) {:5.2f}x | {:8.2f} ({:6.2f}) {:5.2f}x\n", "", c.what, now.median, now.min,
                     now.median / kept_head.median, before.median, before.min, before.median / kept_head.median);
        }
      }
      // What the server saw of the connection being kept ready, and how many connections it
      // closed, per dictation.
      for (const auto& c : cases) {
        int status = 0, closed = 0, runs = 0;
        for (const auto& [s, rs] : c.now) {
          for (const auto& r : rs) status += r.status_requests, closed += r.closed, ++runs;
        }
        fmt::print("  per dictation, {}: {:.1f} account status requests, {:.1f} connections closed by the server\n",
                   c.what, double(status) / runs, double(closed) / runs);
      }
      std::fflush(stdout);

      // No credential-store read on the road: the same dictations with every key read going to the
      // Secret Service, as before.
      const auto uncached = series(proxy_of(tls), "roh", {10}, false, KeyStore::Uncached);
      const auto cached = series(proxy_of(tls), "roh", {10}, false, KeyStore::Program);
      fmt::print("\nanswer -> text at 10 s over TLS minus the {:.0f} ms paste wait (target: at most 1 ms), median (min):\n",
                 kPasteWaitMs);
      for (const auto& [what, runs] : {std::pair{"key read from the Secret Service every time", &uncached},
                                       std::pair{"key kept in memory after the first read", &cached}}) {
        std::vector<double> b;
        for (const auto& r : runs->at(10)) b.push_back(r.answer_to_text - kPasteWaitMs);
        const auto sb = stats(b);
        fmt::print("  {:<46} {:7.2f} ({:6.2f})\n", what, sb.median, sb.min);
      }
      std::fflush(stdout);
    }
    {
      HttpProxy http("http");
      print_series("Plain HTTP, persona roh", series(proxy_of(http), "roh", lengths, false), kPasteWaitMs);
    }
  }

  // Memory handed back after dictations: 50 of mixed length, the microphone 10x real time.
  {
    HttpProxy http("http");
    Dictations d(proxy_of(http), "roh");
    d.dictate(speech[2]);
    const double before = settled_rss_mib();
    d.dictate(speech[60], ServerClose::Never, 10.0);
    const double after_first = settled_rss_mib();
    const int mixed[] = {2, 10, 5, 30, 60};
    for (int i = 1; i < 50; ++i) d.dictate(speech[mixed[i % 5]], ServerClose::Never, 10.0);
    const double after_50 = settled_rss_mib();
    fmt::print("\nResident memory 4 s after: the warm-up {:.1f} MiB, a 60 s dictation {:.1f} MiB ({:+.1f}), "
               "50 dictations of mixed length {:.1f} MiB ({:+.1f} against the first; target: at most +5)\n",
               before, after_first, after_first - before, after_50, after_50 - after_first);
  }

  if (!opt.memory_only) {
    fmt::print("\nOne request on a new connection (no kept one: the first of a process, or after the server closed it), median of 15:\n");
    {
      HttpProxy http("http");
      const double plain = connection_ms(http.base_url() + "/ping", 15);
      fmt::print("  plain HTTP {:.2f} ms", plain);
      if (tls_note.empty() && !opt.http_only) {
        TlsProxy tls("https", tls_server(pki));
        const double secure = connection_ms(tls.base_url() + "/ping", 15);
        fmt::print(", TLS {:.2f} ms: the TLS handshake costs about {:.2f} ms more",
                   secure, secure - plain);
      }
      fmt::print("\n");
    }
  }
  fmt::print("Peak resident memory of the process: {:.1f} MiB\n", status_mib("VmHWM:"));
  return 0;
}
