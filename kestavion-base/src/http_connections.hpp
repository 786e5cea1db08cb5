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

// A keep_warm request: where it goes, when it started, and when its connection was ready.
struct Client::WarmRequest {
  Client::Shared* owner = nullptr;
  std::string origin;
  std::chrono::steady_clock::time_point started;
  std::optional<std::chrono::steady_clock::time_point> connected;  // under the owner's mutex
};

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

  // A live connection kept to an origin: its socket, and until when it may be used (libcurl
  // drops connections idle for too long).
  struct LiveConnection {
    int fd = -1;
    std::chrono::steady_clock::time_point usable_until;
  };

  ClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  std::mutex mutex;
  std::condition_variable warmed;  // a warm-up ended
  std::vector<std::unique_ptr<Transfer>> idle;  // most recently used last
  std::vector<Parked> parked;
  std::vector<std::string> warming;  // origins a warm-up is connecting to
  std::vector<Client::WarmRequest*> warm_requests;  // keep_warm requests under way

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

  // For a request about to start: waits while a keep_warm request to `origin` is connecting, and
  // once it is connected, for its answer no longer than its connection took to open.
  void wait_for_warm_request(const std::string& origin);
  // A keep_warm request under way, from its start until it has ended and its transfer is idle.
  void add_warm_request(Client::WarmRequest& warm);
  void remove_warm_request(Client::WarmRequest& warm);
  // libcurl's CURLOPT_PREREQFUNCTION for a keep_warm request: its connection is ready.
  static int warm_request_connected(void* warm, char*, char*, int, int);
  // A live connection kept to `origin`, and until when it is young enough to be used.
  std::optional<LiveConnection> live_connection(const std::string& origin);
  // How long a connect may take: the connect time-out, else the request time-out, else libcurl's.
  std::chrono::milliseconds connect_limit() const;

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
