// The updater's own pieces: the download's file name, redirect targets, the cap on a package that
// announces no length and the floor of a download's rate (with small limits, against the fake API
// server), and the clean-up of left-over download folders.
#include "../src/updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "../src/update_folder.hpp"

#include "kestavion_base/base64.hpp"
#include "kestavion_base/crypto.hpp"
#include "kestavion_base/log.hpp"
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

namespace {

// An updater against the fake API server that offers 0.8.0 with the package at /p/setup.exe; the
// signature is unreadable as an update's, but its key id matches the key, so only the download and
// the final check can refuse.
struct OfferedUpdate {
  FakeApiServer api;
  kestavion_testing::TempDir tmp{"kv-upd"};
  UpdaterOptions options;

  explicit OfferedUpdate(FakeReply package) {
    const std::string signature =
        "untrusted comment: x\n"
        "RUQBAgMEBQYHCAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=\n"
        "trusted comment: x\n"
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==\n";
    api.set_default("GET", "/update/windows/latest.json",
                    FakeReply::json({{"version", "0.8.0"}, {"package", {{"url", api.base_url() + "/p/setup.exe"}, {"signature", signature}}}}));
    api.set_default("GET", "/p/setup.exe", std::move(package));
    options.endpoint = api.base_url() + "/update/windows/latest.json";
    options.pubkey = kestavion_base::base64::encode(kestavion_base::crypto::as_bytes(
        "untrusted comment: x\nRWQBAgMEBQYHCAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f\n"));
    options.current = *SemVer::parse("0.7.2");
    options.current_text = "0.7.2";
    options.temp_root = tmp.path();
  }

  // Checks, then installs the offer; the events it sent go to `events`.
  Updater::Outcome install(Updater& updater, std::vector<Json>& events) {
    const auto offer = updater.check_now();
    EXPECT_TRUE(offer) << offer.error();
    if (!offer) return offer;
    return updater.install_now((*offer)["handle"].get<std::string>(), "0.8.0", [&](Json e) { events.push_back(e); });
  }
};

}  // namespace

// A package without a Content-Length that outgrows the cap is cut off and refused; nothing stays
// behind and nothing is started.
TEST(Updater, PackageOverTheCapWithoutLengthIsRefused) {
  OfferedUpdate update(FakeReply::bytes(std::string(5000, 'x')).without_length());
  update.options.max_package_bytes = 1000;
  Updater updater(update.options);
  std::vector<Json> events;
  const auto r = update.install(updater, events);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download fehlgeschlagen: Paket ist größer als 1000 Bytes");
  EXPECT_TRUE(std::filesystem::is_empty(update.tmp.path()));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_NE(events.back()["event"], "Finished");
}

// The whole download is bounded by a floor of its average rate: a server that drips the package
// (fast enough for the stall time-out) is given up once the allowance has passed, with or without
// a Content-Length, and nothing stays behind.
TEST(Updater, DrippingPackageIsGivenUp) {
  for (const bool length_known : {true, false}) {
    SCOPED_TRACE(length_known ? "with length" : "without length");
    auto drip = FakeReply::bytes(std::string(3000, 'x')).trickle(std::chrono::milliseconds(10), 1);
    OfferedUpdate update(length_known ? drip : drip.without_length());
    update.options.min_package_bytes_per_second = 1000;
    update.options.package_rate_allowance = std::chrono::milliseconds(300);
    Updater updater(update.options);
    std::vector<Json> events;
    const auto r = update.install(updater, events);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Download fehlgeschlagen: Paket kommt zu langsam an (", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(length_known ? " von 3000 Bytes in " : " Bytes in "), std::string::npos) << r.error();
    EXPECT_TRUE(r.error().ends_with(" s, nötig sind mindestens 1000 Bytes/s)")) << r.error();
    EXPECT_TRUE(std::filesystem::is_empty(update.tmp.path()));
  }
}

// A slow but steady download above the floor arrives whole; while it runs its folder is locked, so
// the clean-up of another instance's start leaves it alone.
TEST(Updater, SlowHonestDownloadArrivesAndItsFolderIsLeftAlone) {
  OfferedUpdate update(FakeReply::bytes(std::string(12000, 'x')).trickle(std::chrono::milliseconds(50), 400));
  update.options.min_package_bytes_per_second = 1000;  // the package comes at 8000 bytes/s
  update.options.package_rate_allowance = std::chrono::milliseconds(300);
  Updater updater(update.options);
  std::atomic<std::size_t> swept{99};
  std::atomic<bool> seen{false};
  std::jthread sweeper([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (!std::filesystem::is_empty(update.tmp.path())) {
        seen = true;
        swept = remove_stale_update_folders(update.tmp.path(), std::chrono::system_clock::now() + std::chrono::hours(1));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<Json> events;
  const auto r = update.install(updater, events);
  sweeper.request_stop();
  sweeper.join();
  ASSERT_FALSE(r);  // the made-up signature fails the final check
  EXPECT_EQ(r.error().rfind("Update abgelehnt: ", 0), 0u) << r.error();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "Finished");
  EXPECT_TRUE(seen);
  EXPECT_EQ(swept, 0u);
}

// At start the program removes the update folders that killed runs left: its own prefix, this
// user's, older than the process and not locked by a running instance. Nothing else is touched.
TEST(UpdateFolders, OnlyOwnUnusedLeftoversAreRemoved) {
  namespace fs = std::filesystem;
  kestavion_testing::TempDir root("kv-upd-sweep");
  const auto now = std::chrono::system_clock::now();
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  const auto make = [&](const std::string& name, bool aged) {
    const auto p = root.path() / name;
    fs::create_directory(p);
    std::ofstream(p / "Kestavion-0.8.0-setup.exe") << "partial";
    if (aged) fs::last_write_time(p, old);
    return p;
  };
  const auto leftover = make("kestavion-update-a1b2c3", true);
  const auto leftover2 = make("kestavion-update-d4e5f6", true);
  const auto fresh = make("kestavion-update-new123", false);
  const auto locked = make("kestavion-update-inuse1", true);
  const auto foreign_name = make("other-update-a1b2c3", true);
  const auto target = make("kept-target", true);
  fs::create_directory_symlink(target, root.path() / "kestavion-update-link12");
  std::ofstream(root.path() / "kestavion-update-file12") << "x";
  fs::last_write_time(root.path() / "kestavion-update-file12", old);
  // Another running instance holds this one.
  const int fd = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Another user's folder (only root can make one).
  std::optional<fs::path> others;
  if (::geteuid() == 0) {
    others = make("kestavion-update-nobody", true);
    ASSERT_EQ(::chown(others->c_str(), 65534, 65534), 0);
  }

  EXPECT_EQ(remove_stale_update_folders(root.path(), now - std::chrono::minutes(10)), 2u);
  ::close(fd);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(leftover2));
  for (const auto& kept : {fresh, locked, foreign_name, target, root.path() / "kestavion-update-link12",
                           root.path() / "kestavion-update-file12"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  }
  EXPECT_TRUE(fs::exists(target / "Kestavion-0.8.0-setup.exe"));
  if (others) {
    EXPECT_TRUE(fs::exists(*others));
  }

  // Once its instance has let go, the folder is a leftover like the others.
  EXPECT_EQ(remove_stale_update_folders(root.path(), now - std::chrono::minutes(10)), 1u);
  EXPECT_FALSE(fs::exists(locked));

  // The process started before now, at most as long ago as the test has been running.
  const auto started = process_start_time();
  EXPECT_LE(started, now);
  EXPECT_GT(started, now - std::chrono::hours(1));
}

// The fake API server of the try scripts and the program's tests answers the manifest with "no
// update" unless a test publishes one: a check finds nothing and warns about nothing.
TEST(Updater, FakeServerOffersNoUpdateUnlessScripted) {
  FakeApiServer api;
  UpdaterOptions options;
  options.endpoint = api.base_url() + std::string(FakeApiServer::kUpdateManifest);
  options.current = *SemVer::parse("0.7.2");
  options.current_text = "0.7.2";
  Updater updater(options);
  kestavion_base::log::ScopedCapture logs;
  const auto r = updater.check_now();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  for (const auto& record : logs.records()) EXPECT_LT(record.level, kestavion_base::log::Level::Warn) << record.message;
}
