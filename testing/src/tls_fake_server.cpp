/*
 * Serves GET and POST over TLS on a free loopback port with an empty JSON object, and counts
 * connections, handshakes, resumptions and requests. The constructor makes the certificates, hooks
 * a callback into the TLS context, then listens on a thread of its own and returns once the server
 * runs. The counters are atomic because server threads raise them while the test reads them.
 */
#include "kestavion_testing/tls_fake_server.hpp"

#include "kestavion_testing/temp_dir.hpp"

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>

namespace kestavion_testing {
namespace {

// Where the info callback finds its server (on the context), and what it counted of a connection
// already (TLS 1.3 reports its session tickets as handshakes too).
int server_index() {
  // Reserved once on first use and shared by the servers of the process; a static local is
  // initialized safely even from several threads.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
int counted_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

// Lives on the heap because the TLS context keeps a plain pointer to it. `dir` is declared first
// and so removed last, after the server that was given its files.
struct TlsFakeServer::Impl {
  TempDir dir{"kv-tls-fake"};
  TestPki pki;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::atomic<std::size_t> handshakes{0};
  std::atomic<std::size_t> resumed{0};
  std::atomic<std::size_t> requests{0};

  std::atomic<std::size_t> connections{0};

  // A connection is counted when its handshake starts (the server waits for the client's hello),
  // its handshake when it is done.
  static void on_info(const SSL* ssl, int where, int) {
    constexpr std::uintptr_t kStarted = 1, kDone = 2;
    // The flags sit in the pointer value itself, with no allocation. A new connection reads 0, its
    // start makes it 1 and its end 3; later handshake events find both bits set and count nothing.
    const auto seen = reinterpret_cast<std::uintptr_t>(SSL_get_ex_data(ssl, counted_index()));
    auto* self = static_cast<Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), server_index()));
    auto* mutable_ssl = const_cast<SSL*>(ssl);
    if ((where & SSL_CB_HANDSHAKE_START) != 0 && (seen & kStarted) == 0) {
      SSL_set_ex_data(mutable_ssl, counted_index(), reinterpret_cast<void*>(seen | kStarted));
      ++self->connections;
    } else if ((where & SSL_CB_HANDSHAKE_DONE) != 0 && (seen & kDone) == 0) {
      SSL_set_ex_data(mutable_ssl, counted_index(), reinterpret_cast<void*>(seen | kDone));
      ++self->handshakes;
      if (SSL_session_reused(ssl)) ++self->resumed;
    }
  }
};

TlsFakeServer::TlsFakeServer() : TlsFakeServer(Options{}) {}

TlsFakeServer::TlsFakeServer(Options options) : impl_(std::make_unique<Impl>()) {
  auto pki = make_test_pki(impl_->dir.path(), options.server_names);
  if (!pki) throw std::runtime_error("test PKI: " + pki.error());
  impl_->pki = *pki;
  impl_->server = std::make_unique<httplib::SSLServer>(impl_->pki.server_cert.c_str(), impl_->pki.server_key.c_str());
  auto& server = *impl_->server;
  if (!server.is_valid()) throw std::runtime_error("TLS fake server: certificate not usable");
  // Pointer and callback must be in place before listening starts, as the callback uses the
  // pointer unchecked.
  SSL_CTX_set_ex_data(server.ssl_context(), server_index(), impl_.get());
  SSL_CTX_set_info_callback(server.ssl_context(), &Impl::on_info);
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(options.keep_alive.count());
  const auto answer = [this](const httplib::Request&, httplib::Response& res) {
    // Counted before the answer goes out, so a client holding its response is already included.
    ++impl_->requests;
    res.set_content("{}", "application/json");
  };
  server.Get(".*", answer);
  server.Post(".*", answer);
  // Binding before the thread starts makes the port known here and lets a failure be thrown to the
  // caller.
  impl_->port = server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("TLS fake server: cannot listen");
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TlsFakeServer::~TlsFakeServer() {
  // Stopping makes the listening call return, without which join would wait forever.
  impl_->server->stop();
  impl_->thread.join();
}

std::string TlsFakeServer::base_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
const TestPki& TlsFakeServer::pki() const { return impl_->pki; }
std::size_t TlsFakeServer::connections() const { return impl_->connections; }
std::size_t TlsFakeServer::handshakes() const { return impl_->handshakes; }
std::size_t TlsFakeServer::resumed_handshakes() const { return impl_->resumed; }
std::size_t TlsFakeServer::requests() const { return impl_->requests; }

}  // namespace kestavion_testing
