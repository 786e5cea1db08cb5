#pragma once
// Fixture of the sync tests: simulated devices (each its own data folder, credential entry,
// AppState, recorded events and automatic tasks) on one fake sync server. A device's commands run
// with KESTAVION_DATA_DIR set to its folder; the sync clients reach the fake server through
// KESTAVION_API_BASE.
#include "app_fixture.hpp"

#include "kestavion_app/auto_pull.hpp"
#include "kestavion_testing/fake_sync_server.hpp"

#include <algorithm>
#include <thread>

namespace sync_test {

using namespace app_test;
using kestavion_testing::FakeApiServer;
using kestavion_testing::FakeSyncServer;
using kestavion_testing::Reply;
using namespace std::chrono_literals;

inline constexpr const char* kPassword = "Korrekt Pferd Batterie";

// Polls `done` until it holds or `timeout` passes (generous: machines may be loaded).
template <class F>
bool eventually(F&& done, std::chrono::milliseconds timeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class Device {
 public:
  Device(const std::filesystem::path& dir, std::string api_key) : key(std::move(api_key)), dir_(dir) {
    auto [events_tx, events_rx] = kestavion_base::make_channel<HotkeyEvent>();
    hotkey_events_ = std::move(events_rx);
    auto [pusher, push_rx] = make_auto_push_channel<AutoPusherHandle>();
    auto [snippets_pusher, snippets_push_rx] = make_auto_push_channel<SnippetsAutoPusherHandle>();
    dictionary_notices_ = std::move(push_rx);
    snippets_notices_ = std::move(snippets_push_rx);
    state = make_app_state(dir_, std::move(events_tx), std::move(pusher), std::move(snippets_pusher));
    state->services.emit = [events = events_](std::string_view name, const ordered_json& payload) -> std::expected<void, std::string> {
      std::lock_guard lock(events->mutex);
      events->names.push_back(std::string(name) + (payload.is_null() ? "" : " " + kestavion_base::json::dump(payload)));
      return {};
    };
  }

  CommandResult call(const std::string& name, json args = json::object()) {
    kestavion_platform::env::ScopedEnv env({{"KESTAVION_DATA_DIR", dir_.string()}});
    return call_command(state, name, std::move(args));
  }
  std::string answer(const std::string& name, json args = json::object()) { return answer_text(call(name, std::move(args))); }

  void sign_in() { ASSERT_EQ(answer("set_kestavion_api_key", {{"key", key}}), "null"); }

  // The spoken forms of list_dictionary (triggers of list_text_snippets), sorted.
  std::vector<std::string> dictionary() { return sorted_field("list_dictionary", "from"); }
  std::vector<std::string> snippets() { return sorted_field("list_text_snippets", "trigger"); }

  void add_entry(const std::string& from) {
    ASSERT_TRUE(call("add_dictionary_entry", {{"from", from}, {"to", from + "!"}}));
  }
  void add_snippet(const std::string& trigger) {
    ASSERT_TRUE(call("add_text_snippet", {{"trigger", trigger}, {"replacement", "Text von " + trigger}}));
  }

  // The events sent to the pages so far; count() of one name.
  std::vector<std::string> events() const {
    std::lock_guard lock(events_->mutex);
    return events_->names;
  }
  int count(std::string_view name) const {
    const auto all = events();
    return static_cast<int>(std::count(all.begin(), all.end(), name));
  }

  // Starts the four automatic tasks with short times.
  void start_tasks(std::chrono::milliseconds debounce = 200ms, std::chrono::milliseconds interval = 200ms) {
    start_push_tasks(debounce);
    pulls_.push_back(dictionary_auto_pull_task(state, interval));
    pulls_.push_back(snippets_auto_pull_task(state, interval));
  }
  void start_push_tasks(std::chrono::milliseconds debounce = 200ms) {
    pushes_.push_back(dictionary_auto_push_task(state, std::move(dictionary_notices_), debounce));
    pushes_.push_back(snippets_auto_push_task(state, std::move(snippets_notices_), debounce));
  }
  void stop_tasks() {
    pushes_.clear();
    pulls_.clear();
  }

  const std::filesystem::path& dir() const { return dir_; }

  std::string key;  // what sign_in() stores
  std::shared_ptr<AppState> state;

 private:
  std::vector<std::string> sorted_field(const std::string& command, const char* field) {
    auto list = call(command);
    std::vector<std::string> out;
    if (!list) {
      ADD_FAILURE() << command << ": " << list.error();
      return out;
    }
    for (const auto& item : *list) out.push_back(item[field].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  struct Events {
    mutable std::mutex mutex;
    std::vector<std::string> names;
  };

  std::filesystem::path dir_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  HotkeyEventReceiver hotkey_events_;
  PushNoticeReceiver dictionary_notices_;
  PushNoticeReceiver snippets_notices_;
  // Stopped first (declared last): they hold the state.
  std::vector<SyncTask> pushes_;
  std::vector<SyncTask> pulls_;
};

class SyncFixture : public ::testing::Test {
 protected:
  SyncFixture()
      : root_("kv-sync-app"),
        store_guard_(std::make_shared<creds::MemoryCredentialStore>()),
        env_({{"APPDATA", std::nullopt}, {"KESTAVION_API_BASE", api.base_url()}}),
        a(root_.path() / "device-a", "key-a"),
        b(root_.path() / "device-b", "key-b") {
    sync.link_key("key-b", "key-a");  // the same account on a second device
  }

  // The requests of the sync API that carried this key.
  std::vector<kestavion_testing::RecordedRequest> requests_with(const std::string& key, std::string_view method = {}) const {
    std::vector<kestavion_testing::RecordedRequest> out;
    for (auto& r : sync.sync_requests()) {
      if (r.header("Authorization") == "Bearer " + key && (method.empty() || r.method == method)) out.push_back(std::move(r));
    }
    return out;
  }

  // Set-up on a (dictionary and snippets vaults), password login on b (both vaults).
  void connect_both() {
    a.sign_in();
    b.sign_in();
    ASSERT_TRUE(a.call("sync_setup", {{"loginPassword", kPassword}}));
    ASSERT_EQ(a.answer("snippets_sync_setup"), "null");
    ASSERT_EQ(b.answer("sync_login", {{"loginPassword", kPassword}}), "null");
    ASSERT_EQ(b.answer("snippets_sync_silent_login"), "null");
  }

  kestavion_testing::TempDir root_;
  creds::ScopedDefaultStore store_guard_;
  FakeApiServer api;
  FakeSyncServer sync{api};
  kestavion_platform::env::ScopedEnv env_;
  klog::ScopedCapture logs;
  Device a;
  Device b;
};

}  // namespace sync_test
