#pragma once
// A throw-away certificate authority and a server certificate for 127.0.0.1, made with OpenSSL when
// the benchmark starts (nothing of it is kept), and a way to make the HTTP client trust that
// authority without changing the client: a private mount namespace of this process in which the
// system's CA bundle is replaced by a copy with the test authority added.
#include <expected>
#include <filesystem>
#include <string>

namespace bench_tls {

struct TestPki {
  std::filesystem::path ca_cert;      // PEM
  std::filesystem::path server_cert;  // PEM, for IP 127.0.0.1, signed by the CA
  std::filesystem::path server_key;   // PEM, readable by the owner only
};

// Writes the three files into `dir`.
std::expected<TestPki, std::string> make_test_pki(const std::filesystem::path& dir);

// The bundle the HTTP client reads (libcurl's built-in default on this system).
inline constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Call first thing in main, before any thread exists: moves this process (and the children it
// starts later) into a mount namespace of its own in which kSystemBundle also holds the CA.
std::expected<void, std::string> trust_in_this_process(const std::filesystem::path& ca_cert,
                                                       const std::filesystem::path& scratch_dir);

}  // namespace bench_tls
