#pragma once
// Shared fixture of the command tests: a throw-away data folder (KESTAVION_DATA_DIR, no APPDATA),
// the in-memory credential store, an AppState over stores in that folder, and a call helper that
// goes through the dispatcher (asynchronous commands on the shared runtime) and waits for the one
// answer.
#include "kestavion_app/dispatcher.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_platform/credentials.hpp"
#include "kestavion_platform/env.hpp"
#include "kestavion_testing/ports.hpp"
#include "kestavion_testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace app_test {

using namespace kestavion_app;
using nlohmann::json;
namespace klog = kestavion_base::log;
namespace creds = kestavion_platform::credentials;

inline constexpr std::uint64_t kNow = 1'700'000'000'000;  // fixed clock of the fixture

// An AppState over empty stores in `dir`, with a usage reporter that reaches nothing.
inline std::shared_ptr<AppState> make_app_state(const std::filesystem::path& dir, HotkeyEventSender hotkey_events,
                                                AutoPusherHandle pusher, SnippetsAutoPusherHandle snippets_pusher) {
  auto reporter = kestavion_core::UsageReporter::create(
      {.api_base = "http://127.0.0.1:" + std::to_string(kestavion_testing::closed_port())});
  return std::make_shared<AppState>(AppState{
      .personas = {},
      .personas_dir = dir / "personas",
      .active_persona = kestavion_base::Locked(kestavion_core::builtin_raw_profile()),
      .active_rewriter = kestavion_base::Locked(kestavion_providers::ActiveRewriter::noop()),
      .hotkey_runtime = std::make_shared<HotkeyRuntime>(std::move(hotkey_events)),
      .toggle_hotkey = nullptr,
      .paste_last_hotkey = nullptr,
      .hotkey_status = std::make_shared<HotkeyStatus>(),
      .stt_provider = {},
      .dictionary = kestavion_base::Locked(kestavion_dictionary::LocalJsonDictionary::empty(dir / "dictionary.json")),
      .snippets = kestavion_base::Locked(kestavion_snippets::LocalJsonSnippets::empty(dir / "text_snippets.json")),
      .usage_reporter = *reporter,
      .dictionary_sync = {},
      .auto_pusher = std::move(pusher),
      .snippets_sync = {},
      .snippets_auto_pusher = std::move(snippets_pusher),
      .unlocked_private_key = std::make_shared<UnlockedPrivateKey>(),
      .services = {},
  });
}

// Calls a command the way a page does (through the dispatcher and its executors) and waits for its
// answer.
inline CommandResult call_command(std::shared_ptr<const AppState> state, const std::string& name, json args = json::object()) {
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto answer = promise->get_future();
  Dispatcher dispatcher(std::move(state));
  dispatcher.invoke(CommandCall{name, std::move(args), CommandReply([promise](CommandResult r) { promise->set_value(std::move(r)); })});
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << name << " was not answered";
    return std::unexpected(std::string("<no answer>"));
  }
  return answer.get();
}

// The compact JSON of a successful answer, or "ERR:" and the error text.
inline std::string answer_text(const CommandResult& r) { return r ? kestavion_base::json::dump(*r) : "ERR:" + r.error(); }

class AppFixture : public ::testing::Test {
 protected:
  AppFixture()
      : root_("kv-app"),
        dir(root_.path() / "Kestavion"),
        store(std::make_shared<creds::MemoryCredentialStore>()),
        store_guard_(store),
        env_({{"KESTAVION_DATA_DIR", dir.string()}, {"APPDATA", std::nullopt}}) {
    auto [events_tx, events_rx] = kestavion_base::make_channel<HotkeyEvent>();
    hotkey_events = std::move(events_rx);
    hotkey_sender = events_tx;
    auto [pusher, push_rx] = make_auto_push_channel<AutoPusherHandle>();
    auto [snippets_pusher, snippets_push_rx] = make_auto_push_channel<SnippetsAutoPusherHandle>();
    dictionary_pushes = std::move(push_rx);
    snippets_pushes = std::move(snippets_push_rx);
    state = make_app_state(dir, std::move(events_tx), pusher, snippets_pusher);
    state->services.now_ms = [] { return kNow; };
    state->services.open_folder = [this](const std::filesystem::path& p) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      opened.push_back(p);
      if (open_error) return std::unexpected(*open_error);
      return {};
    };
  }

  // Calls a command the way a page does and waits for its answer.
  CommandResult call(const std::string& name, json args = json::object()) { return call_command(state, name, std::move(args)); }

  // The compact JSON of a successful answer, or "ERR:" and the error text.
  std::string answer(const std::string& name, json args = json::object()) { return answer_text(call(name, std::move(args))); }

  // How many notifications a push channel received since the last look.
  static int drain(PushNoticeReceiver& rx) {
    int n = 0;
    while (rx.try_recv()) ++n;
    return n;
  }

  std::filesystem::path file(const char* name) const { return dir / name; }
  std::string read(const char* name) const { return kestavion_testing::read_file(file(name)); }
  void write(const char* name, std::string_view text) const {
    std::filesystem::create_directories(dir);
    std::ofstream(file(name), std::ios::binary) << text;
  }

  kestavion_testing::TempDir root_;
  std::filesystem::path dir;
  std::shared_ptr<creds::MemoryCredentialStore> store;
  creds::ScopedDefaultStore store_guard_;
  kestavion_platform::env::ScopedEnv env_;
  std::mutex mutex_;
  std::shared_ptr<AppState> state;
  HotkeyEventReceiver hotkey_events;
  HotkeyEventSender hotkey_sender;  // another sender of the runtime's channel
  PushNoticeReceiver dictionary_pushes;
  PushNoticeReceiver snippets_pushes;
  std::vector<std::filesystem::path> opened;
  std::optional<std::string> open_error;
  klog::ScopedCapture logs;
};

}  // namespace app_test
