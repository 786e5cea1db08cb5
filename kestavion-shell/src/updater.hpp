#pragma once
// The shell's updater: asks the API server's manifest for a newer version, remembers the offer
// under a handle, downloads the offered package into a private temporary folder with progress
// events, checks its minisign signature against the configured key and starts its installer.
// Every refusal deletes what was downloaded; nothing unverified is ever started.
//
// Work runs on threads of its own (never on the shell's main loop), one check and one
// installation at a time; `done` and the events are called on that thread, in order.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "kestavion_base/http.hpp"
#include "kestavion_base/locked.hpp"
#include "kestavion_shell/app_context.hpp"
#include "kestavion_shell/invocation.hpp"

namespace kestavion_shell::detail {

// The largest package downloaded; a longer one (announced or arriving) is refused.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;
inline constexpr std::size_t kMaxManifestBytes = 256 * 1024;
// The bound of a whole package download: once the allowance has passed, the average rate since
// the request must not fall below the floor. A package of n bytes so has allowance + n / floor to
// arrive (512 MiB: about 9 hours), far more than a slow but honest connection needs, while a
// server that drips a byte now and then no longer holds the download open for ever.
inline constexpr std::uint64_t kMinPackageBytesPerSecond = 16 * 1024;
inline constexpr std::chrono::milliseconds kPackageRateAllowance{120'000};
// The event sent to the calling page while a package downloads.
inline constexpr std::string_view kDownloadEvent = "kv:updater-download";

struct UpdaterOptions {
  std::string endpoint;  // the manifest's address
  std::string pubkey;    // the setting: Base64 of a minisign public-key file
  SemVer current;
  std::string current_text;
  std::filesystem::path temp_root;  // empty: the system's temporary folder
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  std::chrono::milliseconds check_timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds stall_timeout{30'000};
  std::uint64_t min_package_bytes_per_second = kMinPackageBytesPerSecond;  // 0: no floor
  std::chrono::milliseconds package_rate_allowance = kPackageRateAllowance;
};

class Updater {
 public:
  using Outcome = std::expected<Json, std::string>;
  using Done = std::function<void(Outcome)>;
  // {"event":"Started","data":{"content_length":N|null}}, {"event":"Progress","data":{"chunk_length":N}},
  // {"event":"Finished"}
  using EventSink = std::function<void(Json event)>;

  explicit Updater(UpdaterOptions options);
  ~Updater();  // stops work under way and waits for it
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // null (no newer version) or {version, current_version, body, handle}.
  void check(Done done);
  // null once the verified package's installer was started.
  void download_and_install(std::string handle, std::string version, EventSink events, Done done);

  // Replaces the configured key (test control only).
  void set_public_key(std::string setting);
  // Ends work under way (its `done` still comes, with an error) and refuses new work.
  void stop();

  // The blocking forms the threads run.
  Outcome check_now();
  Outcome install_now(const std::string& handle, const std::string& version, const EventSink& events);

 private:
  struct Offer {
    std::string handle;
    std::string version;
    std::string notes;
    std::string url;
    std::string signature;
  };

  bool launch(std::jthread& worker, bool& busy, std::function<void()> body);

  UpdaterOptions options_;
  kestavion_base::Locked<std::string> pubkey_;
  kestavion_base::Locked<std::optional<Offer>> offer_;
  std::optional<kestavion_base::http::Client> client_;
  std::string client_error_;
  std::stop_source stop_;
  std::mutex workers_m_;
  bool checking_ = false;
  bool installing_ = false;
  std::jthread check_thread_;
  std::jthread install_thread_;
};

// The file name a package is saved under: the last path segment of its address, reduced to
// letters, digits, '.', '-' and '_' (at most 100), else "kestavion-update".
std::string package_file_name(std::string_view url);

// The address a redirect's Location names, resolved against the request's address; nullopt for
// one that cannot be used.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

}  // namespace kestavion_shell::detail
