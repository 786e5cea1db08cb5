// The updater's own pieces: the download's file name, redirect targets, and the cap on a package
// that announces no length (with a small cap, against the fake API server).
#include "../src/updater.hpp"

#include <gtest/gtest.h>

#include "kestavion_base/base64.hpp"
#include "kestavion_base/crypto.hpp"
#include "kestavion_testing/fake_api_server.hpp"
#include "kestavion_testing/temp_dir.hpp"

using namespace kestavion_shell;
using namespace kestavion_shell::detail;
using kestavion_testing::FakeApiServer;
using FakeReply = kestavion_testing::Reply;

// The name comes from the address's last path segment and can only name a file inside the
// download folder: no separators, no hidden or dot names, no query or fragment.
TEST(UpdaterFileName, StaysInsideTheFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://dl.example/r/0.8.0/Kestavion-0.8.0-setup.exe", "Kestavion-0.8.0-setup.exe"},
      {"https://dl.example/r/setup.exe?token=1/2#x/y", "setup.exe"},
      {"https://dl.example/../../etc/passwd", "passwd"},
      {"https://dl.example/a/..%2F..%2Fevil.exe", "kestavion-update"},
      {"https://dl.example/x\\..\\y.exe", "x..y.exe"},
      {"https://dl.example/.hidden", "kestavion-update"},
      {"https://dl.example/..", "kestavion-update"},
      {"https://dl.example/dir/", "kestavion-update"},
      {"https://dl.example", "kestavion-update"},
      {"https://dl.example/se tup\x01\xc3\xa4.exe", "setup.exe"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(package_file_name(url), name) << url;
  EXPECT_EQ(package_file_name("https://dl.example/" + std::string(300, 'a') + ".exe").size(), 100u);
}

// Redirect targets: absolute, scheme-relative, absolute-path and relative forms; nothing else.
TEST(UpdaterRedirect, ResolvesLocations) {
  const std::string base = "https://dl.example:8443/r/0.8.0/latest?x=1";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://cdn.example/a.exe", "https://cdn.example/a.exe"},
      {"HTTP://127.0.0.1/a.exe", "HTTP://127.0.0.1/a.exe"},
      {"//cdn.example/a.exe", "https://cdn.example/a.exe"},
      {"/files/a.exe", "https://dl.example:8443/files/a.exe"},
      {"a.exe", "https://dl.example:8443/r/0.8.0/a.exe"},
      {"../a.exe", "https://dl.example:8443/r/0.8.0/../a.exe"},
      {"ftp://dl.example/a.exe", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"", std::nullopt},
      {"/a b.exe", std::nullopt},
  };
  for (const auto& [location, expected] : cases) EXPECT_EQ(resolve_location(base, location), expected) << location;
}

// A package without a Content-Length that outgrows the cap is cut off and refused; nothing stays
// behind and nothing is started.
TEST(Updater, PackageOverTheCapWithoutLengthIsRefused) {
  FakeApiServer api;
  kestavion_testing::TempDir tmp("kv-upd-cap");
  const std::string signature =
      "untrusted comment: x\n"
      "RUQBAgMEBQYHCAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\n"
      "trusted comment: x\n"
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==\n";
  api.set_default("GET", "/update/windows/latest.json",
                  FakeReply::json({{"version", "0.8.0"}, {"package", {{"url", api.base_url() + "/p/setup.exe"}, {"signature", signature}}}}));
  api.set_default("GET", "/p/setup.exe", FakeReply::bytes(std::string(5000, 'x')).without_length());
  UpdaterOptions options;
  options.endpoint = api.base_url() + "/update/windows/latest.json";
  // A key whose id matches the signature above, so that only the download can refuse.
  options.pubkey = kestavion_base::base64::encode(kestavion_base::crypto::as_bytes(
      "untrusted comment: x\nRWQBAgMEBQYHCAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n"));
  options.current = *SemVer::parse("0.7.2");
  options.current_text = "0.7.2";
  options.temp_root = tmp.path();
  options.max_package_bytes = 1000;
  Updater updater(options);

  const auto offer = updater.check_now();
  ASSERT_TRUE(offer) << offer.error();
  std::vector<Json> events;
  const auto r = updater.install_now((*offer)["handle"].get<std::string>(), "0.8.0", [&](Json e) { events.push_back(e); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download fehlgeschlagen: Paket ist größer als 1000 Bytes");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_NE(events.back()["event"], "Finished");
}
