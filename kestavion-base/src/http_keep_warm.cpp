// Client::keep_warm: a connection kept ready while the user speaks, so that the request at the end
// finds its TLS handshake done.
#include "http_connections.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace kestavion_base::http {

using Clock = std::chrono::steady_clock;

// What the handle and the keeping thread share: the stop flag and the descriptor that wakes the
// thread when it is set.
struct WarmConnection::Keeper {
  std::atomic<bool> stopped{false};
  int wake_fd = -1;

  Keeper() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Keeper() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  void stop() {
    if (stopped.exchange(true)) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  // Sleeps until `until`, the stop, or (with `fd` >= 0) the peer closing that socket. False once
  // stopped.
  bool sleep(Clock::time_point until, int fd = -1) {
    while (!stopped) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return true;
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, POLLRDHUP, 0}};
      const int n = ::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
      if (n > 0 && fd >= 0 && fds[1].revents != 0) return !stopped;  // closed (or the socket went away)
    }
    return false;
  }
};

WarmConnection& WarmConnection::operator=(WarmConnection&& other) noexcept {
  if (this != &other) {
    stop();
    keeper_ = std::move(other.keeper_);
  }
  return *this;
}

WarmConnection::~WarmConnection() { stop(); }

void WarmConnection::stop() {
  if (keeper_) keeper_->stop();
  keeper_.reset();
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto x = origin_of(a);
  const auto y = origin_of(b);
  return x && y && x->key == y->key;
}

bool Client::keeps_connection(std::string_view url) const {
  const auto origin = origin_of(url);
  return origin && shared_->live_connection(origin->key).has_value();
}

WarmConnection Client::keep_warm(Request request) const {
  const auto origin = origin_of(request.url);
  if (!origin) return {};
  auto keeper = std::make_shared<WarmConnection::Keeper>();
  if (keeper->wake_fd < 0) return {};
  // The first warm request counts as under way from here on, so that a request that starts at once
  // waits for it.
  std::unique_ptr<WarmRequest> first;
  if (!shared_->live_connection(origin->key)) {
    first = std::make_unique<WarmRequest>(WarmRequest{shared_.get(), origin->key, Clock::now(), std::nullopt});
    shared_->add_warm_request(*first);
  }
  try {
    // Detached: a warm request still under way at the stop ends on its own, and its connection
    // stays for the request that follows.
    std::thread([client = *this, request = std::move(request), origin = origin->key, keeper, first = std::move(first)]() mutable {
      pthread_setname_np(pthread_self(), "http-keep-warm");
      client.keep_warm_loop(request, origin, *keeper, std::move(first));
    }).detach();
  } catch (const std::system_error&) {
    if (first) shared_->remove_warm_request(*first);
    return {};
  }
  return WarmConnection(std::move(keeper));
}

void Client::keep_warm_loop(const Request& request, const std::string& origin, WarmConnection::Keeper& keeper,
                            std::unique_ptr<WarmRequest> first) const {
  // Sends a registered warm request (unless stopped meanwhile). False when it was answered but its
  // connection not kept: the server keeps none, and there is nothing to keep ready. One that got
  // no answer (the server restarting, the network gone) is tried again a little later.
  const auto send_warm = [&](WarmRequest& warm) {
    const bool answered = !keeper.stopped && exchange(request, nullptr, &warm).has_value();
    shared_->remove_warm_request(warm);
    return !answered || shared_->live_connection(origin).has_value();
  };
  std::optional<Clock::time_point> last_sent;
  if (first) {
    last_sent = first->started;
    if (!send_warm(*first)) return;
  }
  while (!keeper.stopped) {
    auto live = shared_->live_connection(origin);
    if (!live) {
      // At most one warm request every kKeepWarmInterval, whatever the server does.
      if (last_sent && !keeper.sleep(*last_sent + kKeepWarmInterval)) return;
      WarmRequest warm{shared_.get(), origin, Clock::now(), std::nullopt};
      last_sent = warm.started;
      shared_->add_warm_request(warm);
      if (!send_warm(warm)) return;
      continue;
    }
    // Until the server closes it or it would grow too old to be used; then round again.
    if (!keeper.sleep(live->usable_until, live->fd)) return;
  }
}

}  // namespace kestavion_base::http
