// The automatic push and pull with short injected times: edits travel between two devices on
// their own, bursts are coalesced, conflicts are merged and shown, skipped cycles send nothing.
#include "sync_fixture.hpp"

using namespace sync_test;

namespace {

using Names = std::vector<std::string>;

class AutoSync : public SyncFixture {
 protected:
  int records(std::string_view message) const {
    int n = 0;
    for (const auto& r : logs.records()) n += r.message == message;
    return n;
  }
};

bool contains(const Names& names, const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); }

}  // namespace

TEST_F(AutoSync, EditsTravelBetweenDevicesOnTheirOwn) {
  connect_both();
  a.start_tasks();
  b.start_tasks();
  const int b_dictionary_events = b.count("dictionary-updated");
  const int b_snippet_events = b.count("text-snippets-updated");

  a.add_entry("vorwärts");
  a.add_snippet("mfgr");
  // b's pull merges them into its file, its managed stores re-read it and its pages are told.
  EXPECT_TRUE(eventually([&] { return contains(b.dictionary(), "vorwärts") && contains(b.snippets(), "mfgr"); }));
  EXPECT_TRUE(eventually([&] {
    return b.count("dictionary-updated") > b_dictionary_events && b.count("text-snippets-updated") > b_snippet_events;
  }));

  // And back, with an edit of a record that came from a.
  const auto listed = b.call("list_dictionary");
  ASSERT_TRUE(listed);
  const std::string id = (*listed)[0]["id"];
  ASSERT_EQ(b.answer("update_dictionary_entry", {{"id", id}, {"to", "Vorwärts!"}}), "null");
  b.add_entry("zurück");
  EXPECT_TRUE(eventually([&] {
    const auto list = a.call("list_dictionary");
    if (!list || list->size() != 2) return false;
    for (const auto& e : *list) {
      if (e["from"] == "vorwärts") return e["to"] == "Vorwärts!";
    }
    return false;
  }));
  EXPECT_TRUE(logs.contains(klog::Level::Info, "auto-push: success", "kestavion_app::auto_push"));
  EXPECT_TRUE(logs.contains(klog::Level::Info, "snippets auto-push: success", "kestavion_app::auto_push_snippets"));
  EXPECT_TRUE(logs.contains(klog::Level::Info, "auto-pull: merged new server data", "kestavion_app::auto_pull"));
  EXPECT_TRUE(logs.contains(klog::Level::Info, "snippets auto-pull: merged new server data", "kestavion_app::auto_pull_snippets"));
  EXPECT_TRUE(logs.contains(klog::Level::Info, "auto-push debouncer started, debounce=0.2s"));
  EXPECT_TRUE(logs.contains(klog::Level::Info, "snippets auto-pull task started, interval=0.2s"));
}

// A burst of edits gives one push after the quiet period; an unchanged server is only asked.
TEST_F(AutoSync, ABurstIsPushedOnceAndAnUnchangedServerGivesNoEvent) {
  connect_both();
  const int events = a.count("dictionary-updated");
  a.start_push_tasks(2s);
  for (const char* from : {"eins", "zwei", "drei"}) a.add_entry(from);
  EXPECT_TRUE(eventually([&] { return records("auto-push: success") == 1; }));
  EXPECT_EQ(requests_with("key-a", "PUT").size(), 1u);
  EXPECT_EQ(records("auto-push: debounce reset"), 2);
  EXPECT_EQ(sync.vault("key-a", "personal")->version, 2u);

  a.stop_tasks();
  const auto b_pulls = [&] { return requests_with("key-b", "GET").size(); };
  const auto asked = b_pulls();
  b.start_tasks(10s, 100ms);
  EXPECT_TRUE(eventually([&] { return records("auto-pull: merged new server data") == 1; }));
  EXPECT_TRUE(eventually([&] { return b_pulls() >= asked + 4 && records("auto-pull: server unchanged") >= 1; }));
  EXPECT_EQ(records("auto-pull: merged new server data"), 1);
  EXPECT_EQ(b.dictionary(), (Names{"drei", "eins", "zwei"}));
  EXPECT_EQ(a.count("dictionary-updated"), events);
}

// A push that meets another device's upload merges it into the file; the managed store re-reads
// it (a later local edit keeps the merged record) and the pages are told.
TEST_F(AutoSync, AConflictDuringAnAutomaticPushIsMergedAndShown) {
  connect_both();
  b.add_entry("von-b");
  ASSERT_EQ(b.answer("sync_push_now"), "null");
  a.start_push_tasks(100ms);
  const int events = a.count("dictionary-updated");
  a.add_entry("von-a");
  EXPECT_TRUE(eventually([&] { return a.count("dictionary-updated") == events + 1; }));
  EXPECT_EQ(a.dictionary(), (Names{"von-a", "von-b"}));
  EXPECT_TRUE(logs.contains(klog::Level::Warn, "sync push conflict, server v2, merging"));
  a.add_entry("danach");
  EXPECT_TRUE(eventually([&] { return records("auto-push: success") == 2; }));
  ASSERT_EQ(b.answer("sync_pull_now"), "true");
  EXPECT_EQ(b.dictionary(), (Names{"danach", "von-a", "von-b"}));
}

// Cycles without a store or without a session send nothing; a file that cannot be read is not
// pushed; a closed channel ends the debouncer without a push.
TEST_F(AutoSync, SkippedCyclesSendNothing) {
  a.sign_in();
  a.start_tasks(100ms, 100ms);
  a.add_entry("lokal");
  EXPECT_TRUE(eventually([&] {
    return logs.contains(klog::Level::Debug, "auto-push: cloud sync not initialized, skipping") &&
           logs.contains(klog::Level::Debug, "auto-pull: cloud sync not initialized, skipping");
  }));
  ASSERT_EQ(a.answer("sync_pull_now"), "ERR:sync is not active (not setup or not logged in)");  // builds the store
  a.add_entry("lokal2");
  EXPECT_TRUE(eventually([&] {
    return logs.contains(klog::Level::Debug, "auto-push: sync not active, skipping") &&
           logs.contains(klog::Level::Debug, "auto-pull: sync not active, skipping");
  }));
  EXPECT_TRUE(sync.sync_requests().empty());

  ASSERT_TRUE(a.call("sync_setup", {{"loginPassword", kPassword}}));
  std::ofstream(a.dir() / "dictionary.json") << "[{ kaputt";
  a.state->auto_pusher.notify();
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : logs.records()) {
      if (r.message.rfind("auto-push: reload from disk failed: json parse: ", 0) == 0) return true;
    }
    return false;
  }));
  EXPECT_TRUE(requests_with("key-a", "PUT").empty());
  EXPECT_EQ(a.answer("sync_get_status"), R"({"state":"idle","last_error":null,"server_version":null})");
  a.stop_tasks();

  auto [handle, notices] = make_auto_push_channel<SnippetsAutoPusherHandle>();
  SyncTask task = snippets_auto_push_task(a.state, std::move(notices), 30s);
  handle.notify();
  handle = SnippetsAutoPusherHandle();
  EXPECT_TRUE(eventually([&] { return logs.contains(klog::Level::Info, "snippets auto-push: channel closed during debounce"); }));
  EXPECT_FALSE(logs.contains(klog::Level::Debug, "snippets auto-push: not initialized, skipping"));
}

// Events sent before the shell is connected fail with a logged warning; the pull goes on.
TEST_F(AutoSync, EventsReachTheShellOnceItIsConnected) {
  connect_both();
  auto relay = std::make_shared<EventRelay>();
  b.state->services.emit = EventRelay::emitter(relay);
  b.start_tasks(10s, 100ms);
  a.add_entry("früh");
  ASSERT_EQ(a.answer("sync_push_now"), "null");
  EXPECT_TRUE(eventually([&] {
    return logs.contains(klog::Level::Warn, "auto-pull: emit dictionary-updated failed: no window shell to deliver events to yet",
                         "kestavion_app::auto_pull");
  }));
  EXPECT_EQ(b.dictionary(), Names{"früh"});  // the store was re-read all the same

  std::vector<std::string> delivered;
  std::mutex mutex;
  relay->connect([&](std::string_view event, const ordered_json&) -> std::expected<void, std::string> {
    std::lock_guard lock(mutex);
    delivered.emplace_back(event);
    return {};
  });
  a.add_entry("spät");
  ASSERT_EQ(a.answer("sync_push_now"), "null");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return delivered == Names{"dictionary-updated"};
  }));
  b.stop_tasks();
}

// Records made on one device and not yet uploaded survive a store file the sync side cannot read:
// a login and the automatic pull fail with the store's text and leave the file and the lists
// alone; the next local save writes a whole file again and the push takes them along.
TEST_F(AutoSync, AnUnreadableFileCostsNoRecordNotYetUploaded) {
  connect_both();
  a.add_entry("von-a");
  a.add_snippet("vona");
  ASSERT_EQ(a.answer("sync_push_now"), "null");
  ASSERT_EQ(a.answer("snippets_sync_push_now"), "null");
  b.add_entry("nur-auf-b");  // b runs no push task yet: not uploaded
  b.add_snippet("nurb");
  const std::string broken_dictionary = "[{ \"from\": kaputt";
  const std::string broken_snippets = "{ nicht einmal eine Liste";
  std::ofstream(b.dir() / "dictionary.json", std::ios::trunc) << broken_dictionary;
  std::ofstream(b.dir() / "text_snippets.json", std::ios::trunc) << broken_snippets;

  const auto login = b.answer("sync_login", {{"loginPassword", kPassword}});
  EXPECT_EQ(login.rfind("ERR:local: json parse: ", 0), 0u) << login;
  b.start_tasks();
  EXPECT_TRUE(eventually([&] {
    bool dictionary = false, snippets = false;
    for (const auto& r : logs.records()) {
      dictionary |= r.message.rfind("auto-pull: failed: local: json parse: ", 0) == 0;
      snippets |= r.message.rfind("snippets auto-pull: failed: local: json parse: ", 0) == 0;
    }
    return dictionary && snippets;
  }));
  EXPECT_EQ(kestavion_testing::read_file(b.dir() / "dictionary.json"), broken_dictionary);
  EXPECT_EQ(kestavion_testing::read_file(b.dir() / "text_snippets.json"), broken_snippets);
  for (const auto& e : std::filesystem::directory_iterator(b.dir())) {
    EXPECT_EQ(e.path().filename().string().find(".broken-"), std::string::npos) << e.path();
  }
  EXPECT_EQ(b.dictionary(), Names{"nur-auf-b"});
  EXPECT_EQ(b.snippets(), Names{"nurb"});

  // The next local save writes whole files; the push and the pull bring both devices together.
  b.add_entry("danach");
  b.add_snippet("dannb");
  a.start_tasks();
  EXPECT_TRUE(eventually([&] {
    return a.dictionary() == Names{"danach", "nur-auf-b", "von-a"} && a.snippets() == Names{"dannb", "nurb", "vona"};
  })) << ::testing::PrintToString(a.dictionary()) << ::testing::PrintToString(a.snippets());
  EXPECT_TRUE(eventually([&] {
    return b.dictionary() == Names{"danach", "nur-auf-b", "von-a"} && b.snippets() == Names{"dannb", "nurb", "vona"};
  })) << ::testing::PrintToString(b.dictionary()) << ::testing::PrintToString(b.snippets());
}
