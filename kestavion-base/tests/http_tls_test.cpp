// The HTTP client over TLS against a loopback fake with a certificate authority of its own: the
// trusted roots are read once and shared, a warm-up's connection and a kept one are used without a
// further handshake, sessions are resumed, and verification is exactly as strict as libcurl's own.
#include "kestavion_base/http.hpp"

#include "kestavion_testing/temp_dir.hpp"
#include "kestavion_testing/tls_fake_server.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace http = kestavion_base::http;
namespace fs = std::filesystem;
using kestavion_testing::TempDir;
using kestavion_testing::TlsFakeServer;
using namespace std::chrono_literals;

namespace {

http::Client client_trusting(const fs::path& bundle) {
  auto c = http::Client::build({.timeout = 10s, .ca_bundle = bundle});
  EXPECT_TRUE(c.has_value());
  return *c;
}

http::Request post(const TlsFakeServer& server) {
  return {.method = http::Method::Post, .url = server.base_url() + "/proxy/audio/transcriptions", .body = http::JsonBody{"{}"}};
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What libcurl alone makes of the request, loading the bundle itself: "ok" or its error text.
std::string libcurl_outcome(const std::string& url, const fs::path& bundle) {
  CURL* h = curl_easy_init();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  const CURLcode code = curl_easy_perform(h);
  curl_easy_cleanup(h);
  return code == CURLE_OK ? "ok" : errbuf;
}

}  // namespace

TEST(HttpTls, PrepareReadsTheSystemBundle) {
  auto ready = http::prepare_tls();
  EXPECT_TRUE(ready) << ready.error().display();
  EXPECT_TRUE(http::prepare_tls());
}

TEST(HttpTls, WarmUpConnectionAndKeptConnectionNeedNoFurtherHandshake) {
  TlsFakeServer server;
  auto c = client_trusting(server.pki().ca_cert);
  ASSERT_TRUE(c.warm_up(post(server).url));
  ASSERT_TRUE(eventually([&] { return server.connections() == 1; }));
  EXPECT_EQ(server.handshakes(), 0u);

  for (int i = 0; i < 3; ++i) {
    auto r = c.send(post(server));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->body, "{}");
  }
  // The warm-up's connection took the one handshake; the requests after it found it kept.
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.handshakes(), 1u);

  EXPECT_FALSE(c.warm_up(post(server).url));
  ASSERT_TRUE(c.send(post(server)));
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.handshakes(), 1u);
  EXPECT_EQ(server.requests(), 4u);
}

TEST(HttpTls, ConnectionAfterTheServerClosedTheKeptOneResumesTheSession) {
  TlsFakeServer server({.keep_alive = 1s});
  auto c = client_trusting(server.pki().ca_cert);
  ASSERT_TRUE(c.send(post(server)));
  EXPECT_EQ(server.resumed_handshakes(), 0u);

  // Once the server has closed the idle connection, a warm-up opens a fresh one.
  ASSERT_TRUE(eventually([&] { return c.warm_up(post(server).url); }));
  ASSERT_TRUE(c.send(post(server)));
  EXPECT_EQ(server.handshakes(), 2u);
  EXPECT_EQ(server.resumed_handshakes(), 1u);
}

// What the server sees of a dictation whose connection it closes while the key is held: the warm
// request on a first connection (one full handshake), the warm request again on a second one
// (a resumed handshake), and the request of the release on that second connection, no further
// handshake on its road.
TEST(HttpTls, KeepWarmDoesTheHandshakeAheadAndAgainAfterTheServerClosedTheConnection) {
  TlsFakeServer server({.keep_alive = 1s});
  auto c = client_trusting(server.pki().ca_cert);
  auto warm = c.keep_warm({.url = server.base_url() + "/account/me"});
  ASSERT_TRUE(eventually([&] { return server.requests() == 1 && c.keeps_connection(server.base_url()); }));
  EXPECT_EQ(server.handshakes(), 1u);

  ASSERT_TRUE(eventually([&] { return server.requests() == 2 && c.keeps_connection(server.base_url()); }));
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(server.handshakes(), 2u);
  EXPECT_EQ(server.resumed_handshakes(), 1u);

  warm.stop();
  auto r = c.send(post(server));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->body, "{}");
  EXPECT_EQ(server.requests(), 3u);
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(server.handshakes(), 2u);
}

TEST(HttpTls, ClientsAndThreadsShareTheRoots) {
  TlsFakeServer server;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto c = client_trusting(server.pki().ca_cert);
      for (int i = 0; i < 3; ++i) {
        auto r = c.send(post(server));
        if (r && r->success()) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
}

TEST(HttpTls, RootsAreReadOncePerBundleAndAgainWhenTheFileChanges) {
  TlsFakeServer server({.keep_alive = 1s});
  TempDir dir("kv-tls-roots");
  const fs::path bundle = dir.path() / "roots.pem";
  fs::copy_file(server.pki().ca_cert, bundle);
  auto first = client_trusting(bundle);
  ASSERT_TRUE(first.send(post(server)));

  // The file is overwritten in place by as many other bytes, its time stamp set back: a client
  // that read it now could not connect; one that shares the roots read before can.
  const auto stamp = fs::last_write_time(bundle);
  {
    std::fstream f(bundle, std::ios::in | std::ios::out | std::ios::binary);
    f << std::string(fs::file_size(bundle), 'x');
  }
  fs::last_write_time(bundle, stamp);
  auto shared = client_trusting(bundle).send(post(server));
  ASSERT_TRUE(shared) << shared.error().display();

  // A changed file is read again, also for the next connection of a client that used it before.
  fs::last_write_time(bundle, stamp + 2s);
  ASSERT_TRUE(eventually([&] { return first.warm_up(post(server).url); }));
  auto reread = first.send(post(server));
  ASSERT_FALSE(reread);
  EXPECT_EQ(reread.error().kind, http::HttpError::Kind::Tls);
  EXPECT_EQ(reread.error().display(), "TLS error: error setting certificate file: " + bundle.string());
}

// Each case once through the client and once through libcurl loading the bundle itself: the same
// outcome and the same error text.
TEST(HttpTls, VerificationIsAsStrictAsLibcurlsOwn) {
  TlsFakeServer server;
  TlsFakeServer misnamed({.server_names = "DNS:elsewhere.test"});
  TempDir dir("kv-tls-strict");
  auto other = kestavion_testing::make_test_pki(dir.path());
  ASSERT_TRUE(other) << other.error();
  write_file(dir.path() / "junk.pem", "no certificate here\n");

  struct Case {
    const char* name;
    std::string url;
    fs::path bundle;
    bool ok;
  };
  const Case cases[] = {
      {"the server's authority", server.base_url(), server.pki().ca_cert, true},
      {"the server's own certificate as the only root", server.base_url(), server.pki().server_cert, true},
      {"another authority", server.base_url(), other->ca_cert, false},
      {"a certificate for another name", misnamed.base_url(), misnamed.pki().ca_cert, false},
      {"no bundle file", server.base_url(), dir.path() / "missing.pem", false},
      {"a file without certificates", server.base_url(), dir.path() / "junk.pem", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client_trusting(c.bundle).send({.url = c.url + "/ping"});
    const std::string reference = libcurl_outcome(c.url + "/ping", c.bundle);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(reference, "ok");
    } else {
      EXPECT_EQ(r.error().kind, http::HttpError::Kind::Tls);
      EXPECT_EQ(r.error().display(), "TLS error: " + reference);
    }
  }
}
