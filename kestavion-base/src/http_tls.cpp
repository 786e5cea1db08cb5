#include "http_tls.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace kestavion_base::http::tls {
namespace {

// The flags libcurl gives a store it loads for a verifying connection (no CRL file, partial chains
// allowed). Set at load, so that libcurl setting them again on the shared store changes nothing.
constexpr unsigned long kStoreFlags = X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN;

// A bundle counts as changed when any of these differ; it is then loaded again.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long mtime_s = 0;
  long mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

struct Loaded {
  X509_STORE* store = nullptr;  // one reference held here; every context using it holds its own
  FileIdentity file;
};

struct Cache {
  std::mutex mutex;  // held while a bundle loads: whoever needs it meanwhile waits instead of loading it too
  std::map<std::string, Loaded> by_bundle;
};

// Never destroyed: a connection may still be opened by a detached thread while the process exits.
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

std::string load_error(const std::string& bundle) { return fmt::format("error setting certificate file: {}", bundle); }

// Under the cache's lock: the store of `bundle`, loaded now when it is not yet or the file changed.
std::expected<X509_STORE*, std::string> current_store(Cache& c, const std::string& bundle) {
  const auto file = identity_of(bundle);
  const auto it = c.by_bundle.find(bundle);
  if (file && it != c.by_bundle.end() && it->second.file == *file) return it->second.store;
  if (!file) return std::unexpected(load_error(bundle));
  X509_STORE* store = X509_STORE_new();
  if (!store) return std::unexpected(std::string("out of memory"));
  if (X509_STORE_load_file(store, bundle.c_str()) != 1) {
    X509_STORE_free(store);
    // Left on this thread's queue, the reasons would end up in a later TLS error text.
    ERR_clear_error();
    return std::unexpected(load_error(bundle));
  }
  X509_STORE_set_flags(store, kStoreFlags);
  if (it != c.by_bundle.end()) {
    X509_STORE_free(it->second.store);
    it->second = Loaded{store, *file};
  } else {
    c.by_bundle.emplace(bundle, Loaded{store, *file});
  }
  return store;
}

std::expected<void, std::string> load(const std::string& bundle) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  auto store = current_store(c, bundle);
  if (!store) return std::unexpected(store.error());
  return {};
}

// libcurl calls this for each new TLS context, before it would load the bundle into it.
CURLcode on_new_context(CURL*, void* ssl_ctx, void* user) {
  auto* trust = static_cast<Trust*>(user);
  try {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    auto store = current_store(c, trust->bundle);
    if (!store) {
      trust->error = store.error();
      return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), *store);
    return CURLE_OK;
  } catch (const std::exception&) {
    return CURLE_OUT_OF_MEMORY;
  }
}

}  // namespace

const std::string& default_bundle() {
  static const std::string bundle = [] {
    std::string out;
    if (CURL* probe = curl_easy_init()) {
      char* path = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path) out = path;
      curl_easy_cleanup(probe);
    }
    return out;
  }();
  return bundle;
}

std::string bundle_of(const std::filesystem::path& ca_bundle) {
  return ca_bundle.empty() ? default_bundle() : ca_bundle.string();
}

bool shared_roots_supported() {
  static const bool supported = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !info->ssl_version) return false;
    std::string_view theirs(info->ssl_version);
    theirs = theirs.substr(0, theirs.find(' '));
    return theirs == fmt::format("OpenSSL/{}", OpenSSL_version(OPENSSL_VERSION_STRING));
  }();
  return supported;
}

bool use_shared_roots(CURL* easy, Trust& trust) {
  if (trust.bundle.empty() || !shared_roots_supported()) return false;
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_new_context) != CURLE_OK) return false;
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &trust);
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  // libcurl may keep the store a transfer handle's first connection used (for a day), past a change
  // of the file; the shared store is the cache.
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  return true;
}

std::expected<void, std::string> prepare(const std::string& bundle) {
  // Without the shared store libcurl loads the bundle for each handle; nothing to do ahead.
  if (bundle.empty() || !shared_roots_supported()) return {};
  if (auto loaded = load(bundle); !loaded) return loaded;
  static std::once_flag tables;
  std::call_once(tables, [] {
    if (SSL_CTX* ctx = SSL_CTX_new(TLS_client_method())) {
      SSL_free(SSL_new(ctx));
      SSL_CTX_free(ctx);
    }
    ERR_clear_error();
  });
  return {};
}

}  // namespace kestavion_base::http::tls
