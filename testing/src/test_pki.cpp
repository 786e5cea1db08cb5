/*
 * Makes a throwaway certificate authority and a server certificate signed by it, and writes them
 * as PEM files for TLS tests. The authority comes first because its certificate and key sign the
 * server's. Its private key stays in memory and is gone on return, so nothing further can be
 * signed with it. Failures travel up as text in std::expected.
 */
#include "kestavion_testing/test_pki.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kestavion_testing {

namespace fs = std::filesystem;

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Takes the oldest error off this thread's OpenSSL queue, so it has to be called right after the
// failing call and describes that error once.
std::string openssl_error(std::string_view what) {
  const unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, e ? buf : "unknown error");
}

bool add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding worked.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`, signed by the issuer (itself when none).
std::expected<Cert, std::string> certificate(EVP_PKEY* key, const char* cn, long serial, X509* issuer,
                                             EVP_PKEY* issuer_key, const std::string& alt_names = {}) {
  Cert cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("X509_new"));
  X509* x = cert.get();
  // Versions count from zero: 2 means X.509 v3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago, so a slightly slow clock still accepts it, until 2 * 86400 = 172800
  // seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  // The extension values "hash" and "keyid" are worked out from this context: the first from the
  // public key set above, the second from the issuer's key identifier. So the key must be set
  // before, and the authority needs an identifier of its own.
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  const bool ok =
      issuer == nullptr
          ? add_ext(x, &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
                add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                add_ext(x, &ctx, NID_subject_key_identifier, "hash")
          : add_ext(x, &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
                add_ext(x, &ctx, NID_key_usage, "critical,digitalSignature") &&
                add_ext(x, &ctx, NID_ext_key_usage, "serverAuth") &&
                add_ext(x, &ctx, NID_subject_alt_name, alt_names.c_str()) &&
                add_ext(x, &ctx, NID_authority_key_identifier, "keyid");
  if (!ok) return std::unexpected(openssl_error("certificate extension"));
  // Signing comes last because the signature covers the fields and extensions set before.
  if (X509_sign(x, issuer_key, EVP_sha256()) == 0) return std::unexpected(openssl_error("X509_sign"));
  return cert;
}

// Writes the certificate if there is one, otherwise the key.
std::expected<void, std::string> write_pem(const fs::path& path, X509* cert, EVP_PKEY* key) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
  // From here the stream owns the descriptor and fclose closes it; just a failed fdopen leaves
  // that to us.
  FILE* f = fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    return std::unexpected(fmt::format("cannot write {}", path.string()));
  }
  const bool ok = cert ? PEM_write_X509(f, cert) == 1
                       : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) return std::unexpected(openssl_error("PEM write"));
  return {};
}

}  // namespace

std::expected<TestPki, std::string> make_test_pki(const fs::path& dir, const std::string& server_names) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return std::unexpected(openssl_error("EVP_EC_gen"));
  auto ca = certificate(ca_key.get(), "Kestavion Test CA", 1, nullptr, ca_key.get());
  if (!ca) return std::unexpected(ca.error());
  auto server = certificate(server_key.get(), "Kestavion Test Server", 2, ca->get(), ca_key.get(), server_names);
  if (!server) return std::unexpected(server.error());
  TestPki pki{dir / "test-ca.pem", dir / "server.pem", dir / "server-key.pem"};
  if (auto r = write_pem(pki.ca_cert, ca->get(), nullptr); !r) return std::unexpected(r.error());
  if (auto r = write_pem(pki.server_cert, server->get(), nullptr); !r) return std::unexpected(r.error());
  if (auto r = write_pem(pki.server_key, nullptr, server_key.get()); !r) return std::unexpected(r.error());
  return pki;
}

}  // namespace kestavion_testing
