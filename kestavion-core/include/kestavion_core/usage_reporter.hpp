#pragma once
// Reports each dictation's seconds of speech to the API server ("/usage/record") in the
// background, when the user has switched usage reporting on. Nothing waits for a report; a
// report that fails is logged and lost, and one still in flight when its runtime ends (at exit)
// is dropped at once.
//
//   auto reporter = UsageReporter::create();                  // at start-up; failure is fatal
//   std::thread(usage_reporter_init_thread, *reporter, cfg.cloud.kestavion_api_key).detach();
//   (*reporter)->report(seconds, cfg.stats.cloud_sync_enabled);  // from the pipeline; returns at once
//   (*reporter)->set_api_key(new_key);                        // when the account key changes
#include "kestavion_base/http.hpp"
#include "kestavion_base/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace kestavion_core {

struct UsageReporterOptions {
  std::string api_base;  // empty: the API server address built into the program
  std::chrono::milliseconds timeout{5'000};
  kestavion_base::Runtime* runtime = nullptr;  // where reports run; none: the shared runtime
};

class UsageReporter : public std::enable_shared_from_this<UsageReporter> {
 public:
  using Options = UsageReporterOptions;

  // Builds the reporter's own HTTP client (user agent "kestavion-desktop", the time-out, no
  // default headers); the key cell starts empty. Fails with the client's error text.
  static std::expected<std::shared_ptr<UsageReporter>, std::string> create(Options options = {});

  // Stores the key trimmed, or none when it is absent or blank.
  void set_api_key(std::optional<std::string> key);
  bool has_api_key() const;

  // Starts send_report in the background when reporting is on and seconds > 0; returns at once.
  void report(std::uint64_t seconds, bool enabled);

  // One report: POST {"seconds":s,"requests":1} with the stored key; logs the outcome. Blocks
  // until the answer, the time-out or the end of the runtime.
  void send_report(std::uint64_t seconds) const;

  const std::string& api_base() const { return api_base_; }

 private:
  UsageReporter(std::string api_base, kestavion_base::http::Client client, kestavion_base::Runtime* runtime)
      : api_base_(std::move(api_base)), client_(std::move(client)), runtime_(runtime) {}

  std::string api_base_;
  kestavion_base::http::Client client_;
  kestavion_base::Runtime* runtime_;
  mutable std::shared_mutex key_mutex_;
  std::optional<std::string> api_key_;
};

// Thread body used at start-up: stores the key of the settings in the reporter, then ends.
void usage_reporter_init_thread(std::shared_ptr<UsageReporter> reporter, std::optional<std::string> api_key);

}  // namespace kestavion_core
