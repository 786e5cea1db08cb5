#pragma once
// A loopback HTTPS server for tests of TLS clients: a certificate authority of its own
// (test_pki.hpp), every request answered 200 with "{}", and the TLS handshakes it completes counted.
//
//   kestavion_testing::TlsFakeServer server;                    // certificate for IP 127.0.0.1
//   ... a client that trusts server.pki().ca_cert, pointed at server.base_url() ...
//   server.handshakes() == 1 && server.resumed_handshakes() == 0
#include "kestavion_testing/test_pki.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kestavion_testing {

class TlsFakeServer {
 public:
  struct Options {
    std::string server_names = "IP:127.0.0.1";  // the certificate's subjectAltName
    std::chrono::seconds keep_alive{5};          // idle connections are closed after this
  };

  TlsFakeServer();
  explicit TlsFakeServer(Options options);
  ~TlsFakeServer();
  TlsFakeServer(const TlsFakeServer&) = delete;
  TlsFakeServer& operator=(const TlsFakeServer&) = delete;

  std::string base_url() const;  // "https://127.0.0.1:<port>"
  const TestPki& pki() const;
  // Connections taken (counted once the server waits for the client's hello), handshakes
  // completed (resumed ones included), and the resumed ones alone.
  std::size_t connections() const;
  std::size_t handshakes() const;
  std::size_t resumed_handshakes() const;
  std::size_t requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestavion_testing
