// The updater through the bridge of a real shell host: manifest checks against the fake API
// server, streamed downloads with their events, the signature check against a key made at test
// time, the recorded installer start, and every refusal leaving nothing started and no file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "host_process.hpp"
#include "kestavion_testing/fake_api_server.hpp"
#include "kestavion_testing/minisign_keys.hpp"
#include "kestavion_testing/ports.hpp"
#include "shell_test_support.hpp"

using namespace shell_test;
using kestavion_testing::FakeApiServer;
using kestavion_testing::Reply;
using namespace std::chrono_literals;

namespace {

// Plays a whole update against a local server: the page asks for a check, the host fetches the
// manifest from this path, and the page confirms the offer with its handle and version. The host
// then downloads the package, verifies it and records the installer start, which the tests read
// through the control channel. start_host must run first, since it creates the host, the control
// client and the greeted page. Events that arrive before a reply are kept by the page client and
// must be collected after the install call.
constexpr std::string_view kManifest = "/update/windows/latest.json";
constexpr std::string_view kPackagePath = "/releases/0.8.0/Kestavion-0.8.0-setup.exe";

// Yields the same bytes in each run, so signature and comparison stay valid. i * 7 alone would
// repeat every 256 bytes; i / 977 shifts the pattern, so at i = 977 the value is 6839 + 1 = 6840,
// cut to 184. Below n = 2 even the leading "MZ" is shortened.
std::string package_bytes(std::size_t n) {
  std::string s = "MZ";
  s.resize(n);
  for (std::size_t i = 2; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 977) & 0xFF);
  return s;
}

// The default notes contain line breaks and markup, and the valid-update test expects exactly this
// text back as the offer's body.
Json manifest(const std::string& version, const std::string& url, const std::string& signature,
              const std::string& notes = "## Neu\n- **Schneller** diktieren\n- Fehler behoben") {
  return Json{{"version", version}, {"notes", notes}, {"package", {{"url", url}, {"signature", signature}}}};
}

// Replaces one line, counted from 0. Only text ending in a newline counts as a line, and a last
// piece without one is dropped: "a\nb\n" with index 1 and "x" gives "a\nx\n", while "a\nb" with
// index 1 makes at() throw.
std::string replace_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The order of the members matters. dir comes first because key, tmp and control use its path.
// Destruction runs backwards: page and ctl disconnect first, then the host goes, then the server
// it talks to, and the folder last.
struct UpdaterFixture : ::testing::Test {
  kestavion_testing::TempDir dir{"kv-upd"};
  FakeApiServer api;
  kestavion_testing::MinisignKey key{dir.path(), "release"};
  // The folder must exist before the host starts, which gets it as TMPDIR. As it belongs to this
  // test alone, whatever appears in it comes from this test or its host.
  std::filesystem::path tmp = [this] {
    std::filesystem::create_directory(dir.path() / "tmp");
    return dir.path() / "tmp";
  }();
  std::filesystem::path control = dir.path() / "ctl.sock";
  std::unique_ptr<HostProcess> host;
  std::uint16_t port = 0;
  std::unique_ptr<ControlClient> ctl;
  std::unique_ptr<WsClient> page;
  std::uint64_t next_id = 1;
  // 307217 bytes. The refusal test flips the byte at 200000 and sends only the first 100000, so
  // the size has to stay above both.
  std::string package = package_bytes(300 * 1024 + 17);
  std::string signature;

  void SetUp() override {
    start_host(api.base_url());
    const auto file = dir.path() / "Kestavion-0.8.0-setup.exe";
    // The stream is a temporary that closes at the end of the statement, so the complete file is
    // on disk before key.sign reads it.
    std::ofstream(file, std::ios::binary).write(package.data(), static_cast<std::streamsize>(package.size()));
    signature = key.sign(file, "timestamp:1700000000\tfile:Kestavion-0.8.0-setup.exe\tversion:0.8.0");
  }

  // Starts a host and connects both clients. A test that restarts must call host.reset() first:
  // make_unique starts the new process before the assignment drops the old one, and both would use
  // the same control socket.
  void start_host(const std::string& api_url, const std::string& data = "data") {
    host = std::make_unique<HostProcess>(
        HostProcess::Options{.data_dir = dir.path() / data,
                             .control = control,
                             .env = {"KESTAVION_API_URL=" + api_url, "TMPDIR=" + tmp.string()}},
        dir.path() / "host.out");
    auto url = host->wait_url();
    ASSERT_TRUE(url);
    port = static_cast<std::uint16_t>(std::stoi(url->substr(url->rfind(':') + 1)));
    ctl = std::make_unique<ControlClient>(control);
    // The key pair is made at test time, so the host learns the public half here, before any
    // install needs it.
    ctl->value(Json{{"op", "updater_pubkey"}, {"pubkey", key.setting()}});
    page = std::make_unique<WsClient>(port);
    // The page's secret comes through the control channel, so ctl has to be connected before the
    // page can say hello.
    ASSERT_EQ(page->hello(secret_of(ctl->value(Json{{"op", "page_url"}, {"label", "main"}})["url"].get<std::string>())), "main");
  }

  std::string package_url() const { return api.base_url() + std::string(kPackagePath); }

  void publish(const Json& m) { api.set_default("GET", kManifest, Reply::json(m)); }
  void publish_valid() {
    publish(manifest("0.8.0", package_url(), signature));
    api.set_default("GET", kPackagePath, Reply::bytes(package));
  }

  Json check() { return page->shell(next_id++, "updater", "check"); }
  // Returns only the reply. Download events that come before it are kept in the page client, where
  // download_events() picks them up.
  Json install(const std::string& handle, const std::string& version) {
    return page->shell(next_id++, "updater", "download_and_install", {{"handle", handle}, {"version", version}});
  }
  // The handle of the offer a check must make.
  std::string offered(const std::string& version = "0.8.0") {
    const auto r = check();
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    // A check without an update answers with a null value, so the type is tested before the fields
    // are read. On failure the function returns an empty handle and the test continues, with the
    // failure recorded.
    EXPECT_EQ(r["value"].is_object() ? r["value"]["version"] : Json(), version) << r.dump();
    return r["value"].is_object() ? r["value"]["handle"].get<std::string>() : std::string();
  }

  // The list grows for as long as the host lives, so tests compare its size with the number of
  // installs so far.
  Json starts() { return ctl->value(Json{{"op", "installer_starts"}}); }

  // Looks only at the top level of tmp, where each download gets a folder of its own. An empty
  // result means that nothing was left behind.
  std::vector<std::filesystem::path> update_folders() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp)) {
      if (e.path().filename().string().starts_with("kestavion-update-")) out.push_back(e.path());
    }
    return out;
  }

  // The download events the last call received, by kind, checked for their order.
  struct Events {
    // Empty when no Started event came; a JSON null when it came without a known length.
    std::optional<Json> content_length;
    std::uint64_t progress_bytes = 0;
    std::size_t progress_events = 0;
    bool finished = false;
  };
  // Takes the kept messages out of the page client, so a second call sees only what arrived since.
  // Messages of other kinds are discarded.
  Events download_events() {
    Events e;
    bool started = false;
    for (const auto& m : page->take_kept()) {
      if (m["t"] != "event" || m["event"] != "kv:updater-download") continue;
      const auto& kind = m["payload"]["event"];
      // Checked before the kind is looked at, so a second Finished fails here too.
      EXPECT_FALSE(e.finished) << "event after Finished: " << m.dump();
      if (kind == "Started") {
        EXPECT_FALSE(started);
        started = true;
        e.content_length = m["payload"]["data"]["content_length"];
      } else if (kind == "Progress") {
        EXPECT_TRUE(started) << "Progress before Started";
        // Each event carries the length of its own chunk, not a running total, so the sum must
        // come to the package size.
        e.progress_bytes += m["payload"]["data"]["chunk_length"].get<std::uint64_t>();
        ++e.progress_events;
      } else if (kind == "Finished") {
        EXPECT_TRUE(started);
        e.finished = true;
      } else {
        ADD_FAILURE() << m.dump();
      }
    }
    return e;
  }
};

// A missing ok counts as true and fails the check. A closed connection, for which call() returns
// only {"closed": true}, therefore does not pass as a refusal.
std::string error_of(const Json& reply) {
  EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
  return reply.value("error", std::string());
}

}  // namespace

// A check offers a newer version with its notes and a handle; confirming it streams Started,
// Progress and Finished before the reply, and the installer start names exactly the verified file
// in a private folder. With and without a Content-Length, and behind a redirect within the origin.
TEST_F(UpdaterFixture, ValidUpdateStreamsItsEventsAndStartsTheVerifiedInstaller) {
  struct Variant {
    const char* name;
    std::string url;
    Reply reply;
    bool length_known;
  };
  const std::vector<Variant> variants = {
      {"plain", package_url(), Reply::bytes(package), true},
      {"without length, slowly", package_url(), Reply::bytes(package).trickle(20ms, 40 * 1024).without_length(), false},
      {"redirected within the origin", api.base_url() + "/download/latest", Reply::bytes(package), true},
  };
  // The redirect gives only a path, so it leads back to the same server. It stays in place for all
  // rounds, but only the last variant's manifest points to it.
  api.set_default("GET", "/download/latest", Reply::redirect(302, std::string(kPackagePath)));
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const auto& v = variants[i];
    SCOPED_TRACE(v.name);
    publish(manifest("0.8.0", v.url, signature));
    api.set_default("GET", kPackagePath, v.reply);

    // check() is called directly instead of offered(), because current_version and body are
    // compared here too.
    const auto checked = check();
    ASSERT_TRUE(checked.value("ok", false)) << checked.dump();
    EXPECT_EQ(checked["value"]["version"], "0.8.0");
    EXPECT_EQ(checked["value"]["current_version"], "0.7.2");
    EXPECT_EQ(checked["value"]["body"], "## Neu\n- **Schneller** diktieren\n- Fehler behoben");
    const auto handle = checked["value"]["handle"].get<std::string>();

    const auto reply = install(handle, "0.8.0");
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    EXPECT_TRUE(reply["value"].is_null());
    const auto events = download_events();
    EXPECT_TRUE(events.finished);
    EXPECT_EQ(events.progress_bytes, package.size());
    EXPECT_GE(events.progress_events, 1u);
    // For the variant without a length the event must still carry the field, as null. An empty
    // optional, meaning no Started event, equals neither value.
    EXPECT_EQ(events.content_length, v.length_known ? Json(package.size()) : Json(nullptr));

    const auto recorded = starts();
    // One host serves all rounds, so round i must bring the list to i + 1 entries. From the second
    // round on, this also shows that the repeated install at the end of the previous round started
    // nothing.
    ASSERT_EQ(recorded.size(), i + 1);
    const std::filesystem::path installer = recorded.back()["path"].get<std::string>();
    EXPECT_EQ(recorded.back()["args"], Json::array());
    // Named after the manifest's address, inside the private folder.
    EXPECT_EQ(installer.filename(), v.url.substr(v.url.rfind('/') + 1));
    // Two steps up from the file is tmp, so the installer lies in exactly one folder below it.
    EXPECT_EQ(installer.parent_path().parent_path(), tmp);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary strings of 300 KB.
    EXPECT_TRUE(kestavion_testing::read_file(installer) == package);
    struct stat st {};
    ASSERT_EQ(::stat(installer.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(installer.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The offer is used up.
    EXPECT_NE(error_of(install(handle, "0.8.0")).find("nicht mehr verfügbar"), std::string::npos);
  }
  // One request over all rounds: only the redirected variant uses this address, and its check did
  // not fetch the package.
  EXPECT_EQ(api.requests_to("/download/latest").size(), 1u);

  // Then the page restarts the program so that the installer can work.
  EXPECT_TRUE(page->shell(next_id++, "process", "restart").value("ok", false));
  EXPECT_EQ(host->wait_exit(), 0);
  // A test-controlled instance does not start again (a new one would open the control socket).
  const auto quiet_until = std::chrono::steady_clock::now() + 1500ms;
  // Watches for 1.5 seconds and fails as soon as the control socket exists, which also requires
  // the ended host to have removed its own.
  while (std::chrono::steady_clock::now() < quiet_until) {
    ASSERT_FALSE(std::filesystem::exists(control)) << "the program started again";
    std::this_thread::sleep_for(50ms);
  }
}

// Only a version strictly greater than the running 0.7.2 is offered; every failure of the check
// rejects with a text saying what failed.
TEST_F(UpdaterFixture, CheckOffersOnlyNewerVersionsAndNamesFailures) {
  struct Case {
    const char* name;
    Reply manifest;
    std::optional<std::string> offered;  // the version offered; none: no update
    std::string error;                   // when not empty: the check rejects with this text
  };
  // Varies the version alone and keeps address and signature valid, so the version decides the
  // outcome.
  const auto m = [&](const char* version) { return Reply::json(manifest(version, package_url(), signature)); };
  // By version precedence 0.7.3-rc.1 is above 0.7.2 and is offered. 0.7.2+win.5 equals 0.7.2,
  // because build metadata does not count, and 0.7.2-rc.9 ranks below its release, so neither is.
  // The large manifest has 307200 bytes against a limit of 262144.
  const std::vector<Case> cases = {
      {"newer", m("0.8.0"), "0.8.0", ""},
      {"newer patch", m("0.7.3"), "0.7.3", ""},
      {"pre-release of the next", m("0.7.3-rc.1"), "0.7.3-rc.1", ""},
      {"the running version", m("0.7.2"), std::nullopt, ""},
      {"the running version with build metadata", m("0.7.2+win.5"), std::nullopt, ""},
      {"a pre-release of the running version", m("0.7.2-rc.9"), std::nullopt, ""},
      {"older", m("0.6.9"), std::nullopt, ""},
      {"server error", Reply::text(500, "kaputt"), std::nullopt,
       "Update-Prüfung fehlgeschlagen: Server antwortete 500 Internal Server Error"},
      {"not JSON", Reply::text(200, "<html>Wartung</html>", "text/html"), std::nullopt,
       "Update-Prüfung fehlgeschlagen: Manifest ist kein gültiges JSON"},
      {"no package", Reply::json(Json{{"version", "0.8.0"}}), std::nullopt, "Update-Prüfung fehlgeschlagen: Manifest nennt kein Paket"},
      {"bad version", m("v0.8"), std::nullopt, "Update-Prüfung fehlgeschlagen: Manifest nennt keine gültige Version"},
      {"pre-release number with a leading zero", m("0.8.0-01"), std::nullopt,
       "Update-Prüfung fehlgeschlagen: Manifest nennt keine gültige Version"},
      {"package over plain http elsewhere", Reply::json(manifest("0.8.0", "http://example.org/x.exe", signature)), std::nullopt,
       "Update-Prüfung fehlgeschlagen: Manifest nennt keine gültige Paketadresse"},
      {"manifest too large", Reply::text(200, std::string(300 * 1024, ' ')), std::nullopt,
       "Update-Prüfung fehlgeschlagen: Manifest ist größer als 256 KiB"},
      {"connection dropped", Reply::close_connection(), std::nullopt, "Update-Prüfung fehlgeschlagen: Server nicht erreichbar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.set_default("GET", kManifest, c.manifest);
    const auto r = check();
    if (!c.error.empty()) {
      // Only the start is compared, since a message may go on with details. A shorter message is
      // compared whole and fails.
      EXPECT_EQ(error_of(r).substr(0, c.error.size()), c.error);
    } else if (c.offered) {
      ASSERT_TRUE(r.value("ok", false)) << r.dump();
      EXPECT_EQ(r["value"]["version"], *c.offered);
    } else {
      // Having no update is a success with a null value, not an error.
      ASSERT_TRUE(r.value("ok", false)) << r.dump();
      EXPECT_TRUE(r["value"].is_null()) << r.dump();
    }
  }
  // The check sends no credentials.
  for (const auto& req : api.requests_to(kManifest)) EXPECT_FALSE(req.header("Authorization"));
}

TEST_F(UpdaterFixture, CheckAgainstAServerThatIsDownRejects) {
  // The host from SetUp must be gone before a new one uses the same control socket path.
  host.reset();
  start_host("http://127.0.0.1:" + std::to_string(kestavion_testing::closed_port()), "data-2");
  const auto error = error_of(check());
  // What follows the bracket is the cause of the failed connection, so the comparison ends there.
  EXPECT_EQ(error.rfind("Update-Prüfung fehlgeschlagen: Server nicht erreichbar (", 0), 0u) << error;
}

// Each tampered, mismatched or broken case refuses the update: nothing is started and no file or
// folder is left behind.
TEST_F(UpdaterFixture, EveryRefusalStartsNothingAndLeavesNoFile) {
  kestavion_testing::MinisignKey other(dir.path(), "other");
  // A second server has another port and therefore another origin. It offers the genuine package,
  // so only the redirect rule can refuse that case.
  FakeApiServer elsewhere;
  elsewhere.set_default("GET", kPackagePath, Reply::bytes(package));
  std::string flipped = package;
  // Changes a single bit and keeps the length, so only the signature can reveal it.
  flipped[200000] ^= 0x20;
  const auto tc = [&] {
    std::string s = signature;
    return replace_line(s, 2, "trusted comment: timestamp:1700000000\tfile:Kestavion-0.9.9-setup.exe");
  }();
  // A folder of its own lets the copy keep the same file name, so the signature differs from the
  // usual one by its format and comment.
  const auto legacy_file = dir.path() / "legacy" / "Kestavion-0.8.0-setup.exe";
  std::filesystem::create_directories(legacy_file.parent_path());
  std::ofstream(legacy_file, std::ios::binary).write(package.data(), static_cast<std::streamsize>(package.size()));
  const auto legacy = key.sign(legacy_file, "legacy", true);

  struct Case {
    const char* name;
    std::string signature;
    Reply package;
    std::string url;
    std::string pubkey;  // the configured key
    std::string error;   // the start of the rejection
  };
  const auto url = package_url();
  // Each case changes one thing from the valid update. The oversized package works with 600 MiB,
  // which is 629145600 bytes against a cap of 536870912. The incomplete one sends 100000 of 307217
  // bytes, leaving 207217 missing.
  const std::vector<Case> cases = {
      {"one flipped byte", signature, Reply::bytes(flipped), url, key.setting(), "Update abgelehnt: Signatur passt nicht zum Paket"},
      {"another key's signature", other.sign(dir.path() / "Kestavion-0.8.0-setup.exe", "x"), Reply::bytes(package), url,
       key.setting(), "Update abgelehnt: Signatur stammt von einem anderen Schlüssel"},
      {"changed trusted comment", tc, Reply::bytes(package), url, key.setting(),
       "Update abgelehnt: vertrauenswürdiger Kommentar der Signatur wurde verändert"},
      {"truncated signature", signature.substr(0, 120), Reply::bytes(package), url, key.setting(), "Update abgelehnt: Signatur ist unlesbar"},
      {"legacy signature", legacy, Reply::bytes(package), url, key.setting(), "Update abgelehnt: Signatur im alten Format"},
      {"no key configured", signature, Reply::bytes(package), url, "", "Update abgelehnt: kein Update-Schlüssel konfiguriert"},
      {"the placeholder key", signature, Reply::bytes(package), url, "NO-UPDATE-KEY-CONFIGURED",
       "Update abgelehnt: kein Update-Schlüssel konfiguriert"},
      {"garbage key", signature, Reply::bytes(package), url, "bm9wZQ==", "Update abgelehnt: Update-Schlüssel ist kein minisign-Schlüssel"},
      {"package larger than the cap", signature, Reply::bytes(package).cut_short(std::size_t{600} << 20), url, key.setting(),
       "Download fehlgeschlagen: Paket ist größer als 512 MiB"},
      {"body shorter than announced", signature, Reply::bytes(package.substr(0, 100000)).cut_short(package.size() - 100000), url,
       key.setting(), "Download fehlgeschlagen: Paket unvollständig"},
      {"redirect to another origin", signature, Reply::redirect(302, elsewhere.base_url() + std::string(kPackagePath)), url,
       key.setting(), "Download fehlgeschlagen: Weiterleitung auf einen anderen Server abgelehnt (" + elsewhere.base_url() + ")"},
      {"package missing", signature, Reply::text(404, "weg"), url, key.setting(), "Download fehlgeschlagen: Server antwortete 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in each round, because some cases leave an empty or unusable key behind.
    ctl->value(Json{{"op", "updater_pubkey"}, {"pubkey", c.pubkey}});
    publish(manifest("0.8.0", c.url, c.signature));
    api.set_default("GET", kPackagePath, c.package);
    // An offer is expected even with a bad signature or key: the check reads only the manifest,
    // and these are judged during the install.
    const auto handle = offered();
    const auto error = error_of(install(handle, "0.8.0"));
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    // No case may start anything, so the count stays 0 through the whole loop.
    EXPECT_EQ(starts().size(), 0u);
    EXPECT_TRUE(update_folders().empty());
    // Drops the events of this round, which would otherwise pile up in the client.
    page->take_kept();
  }
  // The redirect target was never asked, so the refusal came before the redirect was followed.
  EXPECT_EQ(elsewhere.count(kPackagePath), 0u);

  // An offer that is gone or differs from what the user confirmed is refused before any download.
  ctl->value(Json{{"op", "updater_pubkey"}, {"pubkey", key.setting()}});
  publish_valid();
  const auto handle = offered();
  // Taken after the check, which does not fetch the package. The same number at the end shows that
  // none of the refusals below began a download.
  const auto downloads = api.count(kPackagePath);
  const std::string stale = "Update nicht mehr verfügbar";
  // First an unknown handle, then the right handle with a version the offer does not have: both
  // must match the current offer.
  EXPECT_EQ(error_of(install("0123", "0.8.0")).rfind(stale, 0), 0u);
  EXPECT_EQ(error_of(install(handle, "0.8.1")).rfind(stale, 0), 0u);
  publish(manifest("0.8.1", package_url(), signature));  // a background check replaced the offer
  EXPECT_TRUE(check().value("ok", false));
  EXPECT_EQ(error_of(install(handle, "0.8.0")).rfind(stale, 0), 0u);
  publish(manifest("0.7.2", package_url(), signature));  // no newer version any more
  // A check that finds nothing newer also withdraws the earlier offer, so its handle no longer
  // works.
  EXPECT_TRUE(check()["value"].is_null());
  EXPECT_EQ(error_of(install(handle, "0.8.0")).rfind(stale, 0), 0u);
  EXPECT_EQ(error_of(page->shell(next_id++, "updater", "download_and_install", {{"handle", handle}})),
            "command updater.download_and_install missing required key version");
  EXPECT_EQ(api.count(kPackagePath), downloads);
  EXPECT_EQ(starts().size(), 0u);
  EXPECT_TRUE(update_folders().empty());
}

// While a download waits for its package the program answers the page and the test control, and
// refuses a second installation; then the download completes.
TEST_F(UpdaterFixture, SlowDownloadKeepsTheProgramResponsive) {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  publish(manifest("0.8.0", package_url(), signature));
  // The handler refers to locals of this test and holds the answer back until released is set. The
  // limit of 60 seconds keeps it from waiting forever.
  api.set_handler("GET", kPackagePath, [&](const kestavion_testing::RecordedRequest&) {
    std::unique_lock lock(m);
    cv.wait_for(lock, 60s, [&] { return released; });
    return Reply::bytes(package).trickle(30ms, 64 * 1024);
  });
  // Sets the flag under the lock, so the waiting handler cannot miss the change. Calling it twice
  // does no harm, as the flag just stays true.
  const auto release = [&] {
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
  };
  // Releases the handler on every way out of the test, including a failed ASSERT. It is declared
  // after the mutex and the condition variable, so it runs while both still exist.
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release_at_end{release};

  const auto handle = offered();
  const auto install_id = next_id++;
  // Sent without waiting, because install() would block until the reply and the reply depends on
  // release() further down. The id is kept to recognise that reply later.
  page->send(Json{{"t", "shell"}, {"id", install_id}, {"group", "updater"}, {"cmd", "download_and_install"},
                  {"args", {{"handle", handle}, {"version", "0.8.0"}}}});
  // Without this wait the commands below could be answered before the download had begun and would
  // prove nothing.
  ASSERT_TRUE(api.wait_for(kPackagePath, 1, 30s));

  // The download is under way (its answer is held back): other commands answer meanwhile.
  EXPECT_EQ(page->shell(next_id++, "app", "version")["value"], "0.7.2");
  EXPECT_EQ(page->invoke(next_id++, "echo", {{"n", 1}})["value"], (Json{{"n", 1}}));
  EXPECT_EQ(ctl->value(Json{{"op", "ping"}}), "pong");
  // The handle and version are those of the running install, yet the answer names that install and
  // not a missing offer.
  EXPECT_EQ(error_of(page->shell(next_id++, "updater", "download_and_install", {{"handle", handle}, {"version", "0.8.0"}})),
            "Ein Update wird bereits installiert");
  EXPECT_TRUE(check().value("ok", false));  // a check may still run
  // While waiting for their own replies, the calls above put any other message aside. An early
  // reply to the install would therefore turn up here.
  for (const auto& kept : page->take_kept()) EXPECT_NE(kept["t"], "reply") << "the download answered early: " << kept.dump();

  release();
  Json reply;
  // Progress and other events come before the reply and are skipped; a closed or timed-out
  // connection ends the test.
  for (;;) {
    auto msg = page->receive();
    ASSERT_TRUE(msg);
    if ((*msg)["t"] == "reply" && (*msg)["id"] == install_id) {
      reply = *msg;
      break;
    }
  }
  EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
  EXPECT_EQ(starts().size(), 1u);
}

// A start removes the download folders that killed runs left in the temporary folder, but not one
// that another running instance holds (locked) nor anything else there.
TEST_F(UpdaterFixture, StartRemovesLeftOverDownloads) {
  // Clearing happens at a start, so the host from SetUp has to go before the folders are laid out.
  host.reset();
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::vector<std::filesystem::path> folders;
  // The first is an abandoned download, the second is locked below, and the third has a different
  // prefix.
  for (const char* name : {"kestavion-update-k1ll3d", "kestavion-update-h3ld00", "kestavion-try-abc123"}) {
    folders.push_back(tmp / name);
    std::filesystem::create_directory(folders.back());
    std::ofstream(folders.back() / "Kestavion-0.8.0-setup.exe") << "partial";
    // Set last, because creating the file inside would move the folder's time back to now.
    std::filesystem::last_write_time(folders.back(), old);
  }
  // O_CLOEXEC keeps the descriptor out of the host started below. An inherited copy would share
  // this lock and keep it alive after the close here.
  const int held = ::open(folders[1].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The lock belongs to this open descriptor and lasts until it is closed, so it stands for
  // another instance that is still downloading.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  start_host(api.base_url(), "data-2");
  // The address may be served before the clearing is done, so the test polls for up to 20 seconds.
  // The two folders that must stay are checked after that.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::filesystem::exists(folders[0]) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(std::filesystem::exists(folders[0]));
  EXPECT_TRUE(std::filesystem::exists(folders[1]));
  EXPECT_TRUE(std::filesystem::exists(folders[2]));
  ::close(held);
}
