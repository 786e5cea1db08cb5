#pragma once
// What a client keeps between its requests: a pool of transfer handles (each with the connections,
// TLS sessions and CA store it has loaded), the DNS and TLS-session caches they share, and the
// connections that warm-ups opened ahead of a request.
#include "kestavion_base/http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestavion_base::http {

// Where a connection goes: "scheme://host:port" as the key, host and port for the resolver.
struct Origin {
  std::string key;
  std::string host;
  std::string port;
};

// nullopt for an address that is not http or https or does not parse.
std::optional<Origin> origin_of(std::string_view url);

struct Client::Shared {
  // One transfer handle with its own connection cache. Used by one request at a time; between
  // requests it waits in the pool.
  struct Transfer {
    Shared* owner = nullptr;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::string origin;                               // of the request under way
    std::vector<std::pair<int, std::string>> sockets;  // open connections and their origins
    std::vector<int> preconnected;                    // warm-up sockets handed to curl, still to connect
    std::chrono::steady_clock::time_point last_used;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer();

    // Runs the configured request to its end; `cancelled` tells whether the stop token ended it.
    CURLcode perform(const std::stop_token& stop, bool& cancelled);
    // Installs the socket callbacks; needed again after every reset.
    void track_sockets();

    // The socket callbacks: every connection is known with its origin, so that a warm-up can tell
    // whether a live one is kept, and a warm-up's connection can be handed over.
    static curl_socket_t open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
    static int socket_options(void* clientp, curl_socket_t fd, curlsocktype purpose);
    static int close_socket(void* clientp, curl_socket_t fd);
  };

  // A connection a warm-up opened, waiting for the request that takes it.
  struct Parked {
    std::string origin;
    sockaddr_storage address{};
    socklen_t address_len = 0;
    int fd = -1;
    std::chrono::steady_clock::time_point opened;
  };

  ClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex mutex;
  std::condition_variable warmed;  // a warm-up ended
  std::vector<std::unique_ptr<Transfer>> idle;  // most recently used last
  std::vector<Parked> parked;
  std::vector<std::string> warming;  // origins a warm-up is connecting to

  explicit Shared(ClientOptions opts) : options(std::move(opts)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared();

  // Sets up the DNS and TLS-session share; false when libcurl refuses.
  bool init_share();
  // The most recently used idle transfer, or a new one; null when libcurl cannot make one.
  std::unique_ptr<Transfer> acquire();
  // Resets the transfer's options and puts it back into the pool.
  void release(std::unique_ptr<Transfer> transfer);

  // True when a warm-up was started for the origin (see Client::warm_up).
  bool start_warm_up(const Origin& origin, const std::shared_ptr<Shared>& self);
  // For a transfer about to connect to `address`: waits for a warm-up of `origin` under way, then
  // hands over a parked live connection to that address, if there is one.
  std::optional<int> take_parked(const std::string& origin, const sockaddr* address, socklen_t address_len);

 private:
  static void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr);
  static void share_unlock(CURL*, curl_lock_data data, void* userptr);
  // A TCP connection to the first address of the origin's host, as libcurl tries it first.
  static std::optional<Parked> connect_ahead(const Origin& origin, std::chrono::milliseconds timeout);
  void preconnect(const Origin& origin);
  bool keeps_live_connection(const std::string& origin) const;  // under `mutex`
  void drop_stale_parked();                                      // under `mutex`
};

}  // namespace kestavion_base::http
