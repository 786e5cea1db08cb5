#include "http_connections.hpp"

#include "http_tls.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kestavion_base::http {
namespace {

using Clock = std::chrono::steady_clock;

// Transfer handles kept for requests running at the same time; more are closed after use.
constexpr std::size_t kMaxIdleTransfers = 4;
// libcurl stops reusing a connection idle for more than 118 s (CURLOPT_MAXAGE_CONN's default);
// one idle for less than this still counts as warm.
constexpr auto kWarmIdle = std::chrono::seconds(100);
// A connection opened ahead and not taken by a request within this time is closed.
constexpr auto kParkedMaxAge = std::chrono::seconds(60);
// libcurl's own connect time-out, for a client that sets none.
constexpr auto kDefaultConnectTimeout = std::chrono::seconds(300);
// A request waits at least this long for the answer of a connected keep_warm request (the press
// that sent it is normally long past; this is for a release right after it).
constexpr auto kMinAnswerWait = std::chrono::milliseconds(100);

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart what, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, what, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

// The peer has not closed or broken the connection. Data waiting to be read (a TLS session
// ticket, say) is for libcurl to judge.
bool socket_alive(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

bool same_address(const sockaddr* a, socklen_t a_len, const sockaddr_storage& b, socklen_t b_len) {
  if (a->sa_family != b.ss_family) return false;
  if (a->sa_family == AF_INET && a_len >= sizeof(sockaddr_in) && b_len >= sizeof(sockaddr_in)) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6 && a_len >= sizeof(sockaddr_in6) && b_len >= sizeof(sockaddr_in6)) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
    return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

}  // namespace

std::optional<Origin> origin_of(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  std::transform(host->begin(), host->end(), host->begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  Origin o;
  o.key = *scheme + "://" + *host + ":" + *port;
  o.host = host->size() > 2 && host->front() == '[' && host->back() == ']' ? host->substr(1, host->size() - 2) : *host;
  o.port = *port;
  return o;
}

std::optional<Client::Shared::Parked> Client::Shared::connect_ahead(const Origin& origin, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(origin.host.c_str(), origin.port.c_str(), &hints, &found) != 0 || !found) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  const addrinfo* ai = list.get();
  if (ai->ai_addrlen > sizeof(sockaddr_storage)) return std::nullopt;

  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return std::nullopt;
  bool connected = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    connected = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  if (!connected) {
    ::close(fd);
    return std::nullopt;
  }
  Client::Shared::Parked parked;
  parked.origin = origin.key;
  std::memcpy(&parked.address, ai->ai_addr, ai->ai_addrlen);
  parked.address_len = static_cast<socklen_t>(ai->ai_addrlen);
  parked.fd = fd;
  parked.opened = Clock::now();
  return parked;
}

curl_socket_t Client::Shared::Transfer::open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Client::Shared::Transfer*>(clientp);
  int fd = -1;
  if (purpose == CURLSOCKTYPE_IPCXN) {
    if (auto taken = t->owner->take_parked(t->origin, &address->addr, address->addrlen)) {
      fd = *taken;
      t->preconnected.push_back(fd);
    }
  }
  if (fd < 0) fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  t->sockets.emplace_back(fd, t->origin);
  return fd;
}

int Client::Shared::Transfer::socket_options(void* clientp, curl_socket_t fd, curlsocktype) {
  auto* t = static_cast<Client::Shared::Transfer*>(clientp);
  const auto it = std::find(t->preconnected.begin(), t->preconnected.end(), fd);
  if (it == t->preconnected.end()) return CURL_SOCKOPT_OK;
  t->preconnected.erase(it);
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

int Client::Shared::Transfer::close_socket(void* clientp, curl_socket_t fd) {
  auto* t = static_cast<Client::Shared::Transfer*>(clientp);
  std::erase_if(t->sockets, [&](const auto& s) { return s.first == fd; });
  std::erase(t->preconnected, fd);
  return ::close(fd);
}

void Client::Shared::share_lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
  static_cast<Client::Shared*>(userptr)->share_locks[static_cast<std::size_t>(data)].lock();
}

void Client::Shared::share_unlock(CURL*, curl_lock_data data, void* userptr) {
  static_cast<Client::Shared*>(userptr)->share_locks[static_cast<std::size_t>(data)].unlock();
}

Client::Shared::Transfer::~Transfer() {
  // The multi handle holds the connections; closing them calls close_socket with this transfer.
  if (multi) curl_multi_cleanup(multi);
  if (easy) curl_easy_cleanup(easy);
}

void Client::Shared::Transfer::track_sockets() {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &socket_options);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

CURLcode Client::Shared::Transfer::perform(const std::stop_token& stop, bool& cancelled) {
  cancelled = stop.stop_requested();
  if (cancelled) return CURLE_ABORTED_BY_CALLBACK;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  // A stop request wakes the wait below at once.
  std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi); });
  CURLcode result = CURLE_FAILED_INIT;
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    bool done = false;
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        result = m->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (stop.stop_requested()) {
      cancelled = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // libcurl shortens the wait to its own next time-out.
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  // A transfer removed before it finished closes its connection.
  curl_multi_remove_handle(multi, easy);
  return result;
}

Client::Shared::~Shared() {
  idle.clear();
  for (const auto& p : parked) ::close(p.fd);
  if (share) curl_share_cleanup(share);
}

bool Client::Shared::init_share() {
  share = curl_share_init();
  if (!share) return false;
  return curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &share_lock) == CURLSHE_OK &&
         curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &share_unlock) == CURLSHE_OK &&
         curl_share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
         curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
         curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
}

std::unique_ptr<Client::Shared::Transfer> Client::Shared::acquire() {
  {
    std::lock_guard lock(mutex);
    if (!idle.empty()) {
      auto t = std::move(idle.back());
      idle.pop_back();
      return t;
    }
  }
  auto t = std::make_unique<Transfer>();
  t->owner = this;
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (!t->multi || !t->easy) return nullptr;
  curl_easy_setopt(t->easy, CURLOPT_SHARE, share);  // kept by every reset
  return t;
}

void Client::Shared::release(std::unique_ptr<Transfer> transfer) {
  // Drops the request's options (they point into the finished request) but keeps the connections.
  curl_easy_reset(transfer->easy);
  transfer->origin.clear();
  transfer->last_used = Clock::now();
  std::unique_lock lock(mutex);
  if (idle.size() < kMaxIdleTransfers) {
    idle.push_back(std::move(transfer));
    return;
  }
  lock.unlock();
  transfer.reset();  // closes its connections, outside the lock
}

bool Client::Shared::keeps_live_connection(const std::string& origin) const {
  const auto now = Clock::now();
  for (const auto& t : idle) {
    if (now - t->last_used >= kWarmIdle) continue;
    for (const auto& [fd, o] : t->sockets) {
      if (o == origin && socket_alive(fd)) return true;
    }
  }
  return false;
}

std::optional<Client::Shared::LiveConnection> Client::Shared::live_connection(const std::string& origin) {
  std::lock_guard lock(mutex);
  const auto now = Clock::now();
  // The transfer the next request takes first (the most recently used) is looked at first.
  for (auto t = idle.rbegin(); t != idle.rend(); ++t) {
    if (now - (*t)->last_used >= kWarmIdle) continue;
    for (const auto& [fd, o] : (*t)->sockets) {
      if (o == origin && socket_alive(fd)) return LiveConnection{fd, (*t)->last_used + kWarmIdle};
    }
  }
  return std::nullopt;
}

void Client::Shared::add_warm_request(Client::WarmRequest& warm) {
  std::lock_guard lock(mutex);
  warm_requests.push_back(&warm);
}

void Client::Shared::remove_warm_request(Client::WarmRequest& warm) {
  {
    std::lock_guard lock(mutex);
    std::erase(warm_requests, &warm);
  }
  warmed.notify_all();
}

int Client::Shared::warm_request_connected(void* data, char*, char*, int, int) {
  auto* warm = static_cast<Client::WarmRequest*>(data);
  {
    std::lock_guard lock(warm->owner->mutex);
    if (!warm->connected) warm->connected = Clock::now();
  }
  warm->owner->warmed.notify_all();
  return CURL_PREREQFUNC_OK;
}

void Client::Shared::wait_for_warm_request(const std::string& origin) {
  std::unique_lock lock(mutex);
  while (true) {
    const auto it = std::find_if(warm_requests.begin(), warm_requests.end(),
                                 [&](const Client::WarmRequest* w) { return w->origin == origin; });
    if (it == warm_requests.end()) return;
    const Client::WarmRequest& w = **it;
    // Connecting: a second connection would not be ready sooner (the wait ends at the connect
    // time-out, as the request's own connect would). Connected: the answer is a round trip away;
    // a new connection would take about as long as this one took.
    const auto deadline = w.connected ? *w.connected + std::max<Clock::duration>(*w.connected - w.started, kMinAnswerWait)
                                      : w.started + connect_limit();
    if (warmed.wait_until(lock, deadline) == std::cv_status::timeout) return;
  }
}

std::chrono::milliseconds Client::Shared::connect_limit() const {
  const auto limit = options.connect_timeout.count() > 0 ? options.connect_timeout : options.timeout;
  return limit.count() > 0 ? limit : std::chrono::milliseconds(kDefaultConnectTimeout);
}

void Client::Shared::drop_stale_parked() {
  const auto now = Clock::now();
  std::erase_if(parked, [&](const Parked& p) {
    if (now - p.opened < kParkedMaxAge && socket_alive(p.fd)) return false;
    ::close(p.fd);
    return true;
  });
}

bool Client::Shared::start_warm_up(const Origin& origin, const std::shared_ptr<Shared>& self) {
  {
    std::lock_guard lock(mutex);
    drop_stale_parked();
    const bool parked_here =
        std::any_of(parked.begin(), parked.end(), [&](const Parked& p) { return p.origin == origin.key; });
    const bool under_way = std::find(warming.begin(), warming.end(), origin.key) != warming.end();
    if (parked_here || under_way || keeps_live_connection(origin.key)) return false;
    warming.push_back(origin.key);
  }
  try {
    // Detached: a connect still under way at exit holds up nothing.
    std::thread([self, origin] { self->preconnect(origin); }).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(mutex);
      std::erase(warming, origin.key);
    }
    warmed.notify_all();
    return false;
  }
  return true;
}

void Client::Shared::preconnect(const Origin& origin) {
  pthread_setname_np(pthread_self(), "http-warm-up");
  auto opened = connect_ahead(origin, connect_limit());
  {
    std::lock_guard lock(mutex);
    std::erase(warming, origin.key);
    if (opened) parked.push_back(*opened);
  }
  warmed.notify_all();
  // The TLS handshake will need the trusted roots: read them now unless they are (a request that
  // comes meanwhile waits for them instead of reading them too). A failure is the request's to report.
  if (origin.key.starts_with("https://")) {
    (void)tls::prepare(tls::bundle_of(options.ca_bundle));
  }
}

std::optional<int> Client::Shared::take_parked(const std::string& origin, const sockaddr* address,
                                               socklen_t address_len) {
  std::unique_lock lock(mutex);
  // Waiting for the connection under way is never slower than opening a second one.
  warmed.wait(lock, [&] { return std::find(warming.begin(), warming.end(), origin) == warming.end(); });
  for (auto it = parked.begin(); it != parked.end(); ++it) {
    if (!same_address(address, address_len, it->address, it->address_len)) continue;
    const int fd = it->fd;
    parked.erase(it);
    if (socket_alive(fd)) return fd;
    ::close(fd);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kestavion_base::http
