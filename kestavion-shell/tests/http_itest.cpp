// The page server over real sockets: what it serves, how it completes the content policy, and
// the requests it refuses.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "shell_test_support.hpp"

using namespace shell_test;

namespace {

struct HttpFixture : ::testing::Test {
  DesktopReset reset;
  RunningShell shell{kestavion_shell::ShellConfig{}};
};

void expect_security_headers(const RawAnswer& a) {
  EXPECT_EQ(a.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(a.text.find("Access-Control-"), std::string::npos) << a.text;
}

std::string directive(const std::string& policy, const std::string& name) {
  const auto at = policy.find(name + " ");
  if (at == std::string::npos) return {};
  return policy.substr(at, policy.find(';', at) - at);
}

// A connection that sends half a request and then nothing.
class HalfRequest {
 public:
  explicit HalfRequest(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    set_timeouts(socket_.native_handle(), std::chrono::seconds(15));
    const std::string start = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    boost::asio::write(socket_, boost::asio::buffer(start));
  }
  // True when the server closed the connection (within the read time-out).
  bool closed_by_server() {
    std::array<char, 256> buf;
    boost::system::error_code ec;
    socket_.read_some(boost::asio::buffer(buf), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }

 private:
  boost::asio::io_context io_;
  tcp::socket socket_;
};

kestavion_shell::ShellConfig with_limits(kestavion_shell::ShellLimits limits) {
  kestavion_shell::ShellConfig c;
  c.limits = limits;
  return c;
}

}  // namespace

// Each asset by its exact path, decompressed, with its MIME type and the security headers.
TEST_F(HttpFixture, ServesTheAssetSetWithTypesAndHeaders) {
  const struct {
    const char* path;
    const char* type;
    std::string body;
  } cases[] = {
      {"/assets/main-1a2b.js", "text/javascript; charset=utf-8", "export const x = 1;\n"},
      {"/assets/tokens-3c4d.css", "text/css; charset=utf-8", ":root{--kv-a:1}"},
      {"/kestavion-icon-16.png", "image/png", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"/index.html?v=2", "text/html; charset=utf-8",
       "<!doctype html><meta name=\"kv-api-base\" content=\"https://api.kestavion.example\"><title>main</title>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = get(shell.port(), c.path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), c.type);
    EXPECT_EQ(a.body(), c.body);
    expect_security_headers(a);
  }
  auto head = raw_http(shell.port(), "HEAD /assets/main-1a2b.js HTTP/1.1\r\nHost: " + shell.host() +
                                         "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "20");
  EXPECT_EQ(head.body(), "");
}

// Pages get the completed policy: global then own hashes after 'self', one fresh nonce for the
// style placeholder, the bridge's origin in connect-src; the base directives stay as they were.
TEST_F(HttpFixture, CompletesTheContentPolicyPerPage) {
  const std::string g = "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='";
  const std::string p = "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='";
  auto overlay = get(shell.port(), "/overlay.html");
  ASSERT_EQ(overlay.status, 200);
  const auto policy = overlay.header("Content-Security-Policy");
  EXPECT_EQ(directive(policy, "script-src"), "script-src 'self' " + g + " " + p);
  std::smatch m;
  const auto body = overlay.body();
  ASSERT_TRUE(std::regex_search(body, m, std::regex("nonce=\"([A-Za-z0-9+/=]{24})\"")));
  EXPECT_EQ(directive(policy, "style-src"), "style-src 'self' 'unsafe-inline' 'nonce-" + m[1].str() + "'");
  EXPECT_EQ(body.find("__KV_STYLE_NONCE__"), std::string::npos);
  EXPECT_EQ(directive(policy, "connect-src"),
            "connect-src 'self' https://api.kestavion.example https://portal.kestavion.example ws://" + shell.host());
  EXPECT_EQ(directive(policy, "default-src"), "default-src 'self'");

  // A fresh nonce for every served page.
  auto again = get(shell.port(), "/overlay.html");
  EXPECT_NE(again.header("Content-Security-Policy"), policy);

  // A page without a placeholder keeps 'unsafe-inline' in force and gets only the global hash.
  auto index = get(shell.port(), "/index.html");
  const auto index_policy = index.header("Content-Security-Policy");
  EXPECT_EQ(directive(index_policy, "script-src"), "script-src 'self' " + g);
  EXPECT_EQ(directive(index_policy, "style-src"), "style-src 'self' 'unsafe-inline'");
  expect_security_headers(index);
}

// Nothing outside the asset set, nothing for another Host, no method but GET and HEAD, no body,
// no oversized header.
TEST_F(HttpFixture, RefusesRequestsOutsideTheRules) {
  const auto port = std::to_string(shell.port());
  const auto host = "Host: " + shell.host() + "\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;  // 0: closed without an answer
  } cases[] = {
      // Host must be exactly ours (DNS rebinding sends the attacker's name).
      {"no Host", "GET /index.html HTTP/1.1\r\nConnection: close\r\n\r\n", 421},
      {"localhost", "GET /index.html HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 421},
      {"no port", "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 421},
      {"foreign name", "GET /index.html HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", 421},
      {"two Hosts", "GET /index.html HTTP/1.1\r\nHost: evil.example\r\n" + host + "\r\n", 421},
      // Methods: no pre-flight, no writes.
      {"OPTIONS", "OPTIONS /index.html HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\nAccess-Control-Request-Method: GET\r\n\r\n", 405},
      {"POST", "POST /index.html HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405},
      {"PUT", "PUT /index.html HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405},
      // Paths match byte for byte; nothing is decoded or normalised.
      {"root", "GET / HTTP/1.1\r\n" + host + "\r\n", 404},
      {"dot-dot", "GET /assets/../index.html HTTP/1.1\r\n" + host + "\r\n", 404},
      {"leading dot-dot", "GET /../index.html HTTP/1.1\r\n" + host + "\r\n", 404},
      {"encoded dots", "GET /%2e%2e/index.html HTTP/1.1\r\n" + host + "\r\n", 404},
      {"encoded slash", "GET /assets%2fmain-1a2b.js HTTP/1.1\r\n" + host + "\r\n", 404},
      {"encoded name", "GET /%69ndex.html HTTP/1.1\r\n" + host + "\r\n", 404},
      {"double slash", "GET //index.html HTTP/1.1\r\n" + host + "\r\n", 404},
      {"trailing slash", "GET /index.html/ HTTP/1.1\r\n" + host + "\r\n", 404},
      {"case", "GET /INDEX.HTML HTTP/1.1\r\n" + host + "\r\n", 404},
      {"NUL", "GET /index.html%00 HTTP/1.1\r\n" + host + "\r\n", 404},
      {"backslash", "GET /assets\\main-1a2b.js HTTP/1.1\r\n" + host + "\r\n", 404},
      {"absolute form", "GET http://127.0.0.1:" + port + "/index.html HTTP/1.1\r\n" + host + "\r\n", 404},
      {"system file", "GET /etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404},
      // The bridge path is for WebSockets only.
      {"bridge without upgrade", "GET /__kv/bridge HTTP/1.1\r\n" + host + "\r\n", 426},
      // Bounds.
      {"oversized header", "GET /index.html HTTP/1.1\r\n" + host + "X-Fill: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"GET with a body", "GET /index.html HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = raw_http(shell.port(), c.request);
    EXPECT_EQ(a.status, c.status) << a.text;
    if (a.status != 0) expect_security_headers(a);
    EXPECT_EQ(a.text.find("<title>main</title>"), std::string::npos);
  }
}

// Headers that do not arrive within the deadline end the connection.
TEST(HttpServer, HalfSentRequestsAreCutOff) {
  DesktopReset reset;
  kestavion_shell::ShellLimits limits;
  limits.request_header_timeout = std::chrono::milliseconds(300);
  RunningShell shell{with_limits(limits)};
  HalfRequest idle(shell.port());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// Idle or half-sent connections cannot hold every slot: a new connection takes the place of the
// oldest one that neither finished a request nor said hello. Welcomed page sockets and kept-alive
// connections that finished a request keep theirs.
TEST(HttpServer, IdleConnectionsGiveWayToPagesAndPageLoads) {
  DesktopReset reset;
  kestavion_shell::ShellLimits limits;
  limits.max_connections = 4;
  limits.request_header_timeout = std::chrono::seconds(60);  // only the slots free them here
  RunningShell shell{with_limits(limits)};
  WsClient page(shell.port());
  ASSERT_EQ(page.hello(shell.secret("main")), "main");

  std::vector<std::unique_ptr<HalfRequest>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<HalfRequest>(shell.port()));
  // Every slot is taken; a page load still gets through, in place of the oldest idle connection.
  EXPECT_EQ(get(shell.port(), "/index.html").status, 200);
  EXPECT_TRUE(idle[0]->closed_by_server());

  // More idle connections than slots: they push each other out, never the welcomed page.
  for (int i = 0; i < 6; ++i) idle.push_back(std::make_unique<HalfRequest>(shell.port()));
  EXPECT_TRUE(idle[1]->closed_by_server());
  EXPECT_TRUE(page.shell(1, "event", "listen", {{"event", "pipeline-state"}}).value("ok", false))
      << "the page's socket still answers";
  EXPECT_EQ(get(shell.port(), "/overlay.html").status, 200);
}

// A busy port is a build failure with a clear cause.
TEST(HttpServer, BusyPortFailsTheBuild) {
  kestavion_platform::virtual_desktop::reset();
  RunningShell first{kestavion_shell::ShellConfig{}};
  kestavion_testing::TempDir dir("kv-busy");
  kestavion_shell::ShellConfig config;
  config.port = first.port();
  config.data_dir = dir.path();
  config.single_instance = false;
  auto second = kestavion_shell::Shell::build(std::move(config), test_context());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, kestavion_shell::BuildError::Kind::Failed);
  EXPECT_EQ(second.error().exit_code(), 1);
  EXPECT_NE(second.error().display().find("127.0.0.1:" + std::to_string(first.port())), std::string::npos);
  EXPECT_NE(second.error().display().find("in use"), std::string::npos) << second.error().display();
  EXPECT_EQ(second.error().display().find("KESTAVION_SHELL_PORT"), std::string::npos) << "the port was not the user's";

  // A port from the environment (or the default one) names the way to another port.
  kestavion_platform::env::ScopedEnv env({{"KESTAVION_SHELL_PORT", std::to_string(first.port())}});
  kestavion_shell::ShellConfig from_env;
  from_env.data_dir = dir.path();
  from_env.single_instance = false;
  auto third = kestavion_shell::Shell::build(std::move(from_env), test_context());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().display(), "cannot serve the pages on 127.0.0.1:" + std::to_string(first.port()) +
                                         ": Address already in use (another program uses it: set "
                                         "KESTAVION_SHELL_PORT to a free port, or 0 for any)");
}

// KESTAVION_SHELL_PORT: a number picks the port; anything else fails the build.
TEST(HttpServer, PortFromTheEnvironment) {
  kestavion_testing::TempDir dir("kv-port");
  kestavion_platform::env::ScopedEnv env({{"KESTAVION_SHELL_PORT", "80a"}});
  kestavion_shell::ShellConfig config;
  config.data_dir = dir.path();
  config.single_instance = false;
  auto shell = kestavion_shell::Shell::build(std::move(config), test_context());
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().display(), "KESTAVION_SHELL_PORT must be a port number from 0 to 65535, not '80a'");

  kestavion_platform::env::ScopedEnv any({{"KESTAVION_SHELL_PORT", "0"}});
  kestavion_shell::ShellConfig config2;
  config2.data_dir = dir.path();
  config2.single_instance = false;
  auto ok = kestavion_shell::Shell::build(std::move(config2), test_context());
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_NE((*ok)->port(), 0);
  EXPECT_NE((*ok)->port(), kestavion_shell::kDefaultPort);
}
