#pragma once
// Makes the HTTP client trust the benchmark's test certificate authority (kestavion_testing/test_pki.hpp)
// without changing the client: a private mount namespace of this process in which the system's CA
// bundle is replaced by a copy with the test authority added.
#include <expected>
#include <filesystem>
#include <string>

namespace bench_tls {

// The bundle the HTTP client reads (libcurl's built-in default on this system).
inline constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Call first thing in main, before any thread exists: moves this process (and the children it
// starts later) into a mount namespace of its own in which kSystemBundle also holds the CA.
std::expected<void, std::string> trust_in_this_process(const std::filesystem::path& ca_cert,
                                                       const std::filesystem::path& scratch_dir);

}  // namespace bench_tls
