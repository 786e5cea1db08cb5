#pragma once
// The roots TLS peers are verified against, read once per process from a CA bundle file and shared
// by every connection of every client. libcurl would otherwise parse the whole bundle again for
// each transfer handle's first connection (30-100 ms of CPU on the road of that request).
//
// The shared store is the one libcurl would build: the same file, the same verification flags.
// Peer and host name checks stay libcurl's.
#include <curl/curl.h>

#include <expected>
#include <filesystem>
#include <string>

namespace kestavion_base::http::tls {

// The bundle libcurl reads when none is set; empty when it has none.
const std::string& default_bundle();
// A client's bundle: its own, else the default one.
std::string bundle_of(const std::filesystem::path& ca_bundle);

// True when the handles' TLS library is the OpenSSL this program is linked with, so that the
// shared store can be handed to libcurl's TLS contexts.
bool shared_roots_supported();

// What one request hands the callback that installs the shared roots.
struct Trust {
  std::string bundle;
  std::string error;  // why the bundle could not be loaded, set during the transfer
};

// Makes the handle's new TLS connections take the shared roots of `trust.bundle` instead of
// loading the file themselves; `trust` must outlive the transfer. False when that is not possible:
// the handle then loads the bundle itself, as libcurl does.
bool use_shared_roots(CURL* easy, Trust& trust);

// Loads the roots of `bundle` unless they are loaded and the file is unchanged, and builds the TLS
// library's tables that its first context would build; the error text is libcurl's for that case.
std::expected<void, std::string> prepare(const std::string& bundle);

}  // namespace kestavion_base::http::tls
