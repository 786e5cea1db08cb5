#pragma once
// A throw-away certificate authority and a server certificate signed by it, made with OpenSSL (EC
// P-256 keys, valid from an hour ago for two days), for TLS tests and benchmarks on loopback.
//
//   auto pki = kestavion_testing::make_test_pki(dir.path());          // for IP 127.0.0.1
//   auto other = kestavion_testing::make_test_pki(dir2.path(), "DNS:example.test");
#include <expected>
#include <filesystem>
#include <string>

namespace kestavion_testing {

struct TestPki {
  std::filesystem::path ca_cert;      // PEM
  std::filesystem::path server_cert;  // PEM, signed by the CA
  std::filesystem::path server_key;   // PEM, readable by the owner only
};

// Writes the three files into `dir`; `server_names` is the certificate's subjectAltName.
std::expected<TestPki, std::string> make_test_pki(const std::filesystem::path& dir,
                                                  const std::string& server_names = "IP:127.0.0.1");

}  // namespace kestavion_testing
