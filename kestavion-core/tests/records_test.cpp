#include "kestavion_core/records.hpp"

#include "kestavion_platform/env.hpp"
#include "kestavion_testing/disk_full.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace kestavion_core;
using kestavion_platform::env::ScopedEnv;

namespace {

class RecordFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-records-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    env_ = std::make_unique<ScopedEnv>(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"KESTAVION_DATA_DIR", (dir_ / "data").string()}});
  }
  void TearDown() override {
    env_.reset();
    fs::remove_all(dir_);
  }
  fs::path file(const char* name) const { return dir_ / "data" / name; }
  void write(const char* name, const std::string& text) const {
    fs::create_directories(dir_ / "data");
    std::ofstream(file(name), std::ios::binary) << text;
  }
  std::string read(const char* name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::unique_ptr<ScopedEnv> env_;
};

HistoryEntry history(uint64_t ts, std::string raw = "roh") {
  return HistoryEntry{ts, "standard", "Standard", std::move(raw), "", 1.5};
}

std::string history_line(uint64_t ts) { return *to_json_line(history(ts)); }

}  // namespace

TEST_F(RecordFiles, LinesAreCompactWithKeysInOrderAndShortestFloats) {
  EXPECT_EQ(*to_json_line(StatsEntry{1700000000000, 12, 2.5}), R"({"ts":1700000000000,"w":12,"a":2.5})");
  EXPECT_EQ(*to_json_line(StatsEntry{1, 0, 3.0}), R"({"ts":1,"w":0,"a":3.0})");
  EXPECT_EQ(*to_json_line(StatsEntry{1, 0, 0.41}), R"({"ts":1,"w":0,"a":0.41})");
  EXPECT_EQ(*to_json_line(StatsEntry{1, 0, std::nan("")}), R"({"ts":1,"w":0,"a":null})");
  EXPECT_EQ(*to_json_line(HistoryEntry{5, "id", "Näme", "a \"b\"\nc\\", "", 0.5}),
            R"({"timestamp_ms":5,"profile_id":"id","profile_name":"Näme","raw_text":"a \"b\"\nc\\","rewritten_text":"","audio_duration_s":0.5})");
  DiagnosticsEntry d{1, 2, 3, 4, 5, 6, "Email", "outlook.exe", "email-de", 7, 8, 9, true};
  EXPECT_EQ(*to_json_line(d),
            R"({"ts":1,"audio_ms_raw":2,"audio_ms_after_vad":3,"audio_ms_after_trim":4,"voxtral_ms":5,"rewrite_ms":6,)"
            R"("app_category":"Email","app_exe":"outlook.exe","persona_id":"email-de","context_bias_count":7,)"
            R"("words_raw":8,"words_final":9,"rewrite_active":true})");
  EXPECT_FALSE(to_json_line(history(1, "\xff")));
}

TEST_F(RecordFiles, AppendCreatesTheFolderAndRoundTrips) {
  const HistoryEntry tricky{7, "p", "P", "Zeile 1\n\"Zitat\" \\ Ende", "neu\r\n", 2.25};
  ASSERT_TRUE(append_history(history(1)));
  ASSERT_TRUE(append_history(tricky));
  ASSERT_TRUE(append_stats({1, 2, 2.5}));
  ASSERT_TRUE(append_diagnostics({}));
  EXPECT_EQ(read_history_all(), (std::vector<HistoryEntry>{history(1), tricky}));
  const auto text = read("history.jsonl");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(read_stats(), (std::vector<StatsEntry>{{1, 2, 2.5}}));
  EXPECT_EQ(read("diagnostics.jsonl").back(), '\n');
  auto bad = append_history(history(2, "\xff"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Eintrag serialisieren: ")) << bad.error();
  EXPECT_EQ(read_history_all().size(), 2u);
}

// The records hold what the user said: the data folder the first append makes is 0700, each file
// 0600 (umask 022 would give 0755 and 0644), and a trimmed history keeps its file's mode.
TEST_F(RecordFiles, RecordsAreTheUsersAlone) {
  const mode_t old_umask = ::umask(022);
  ASSERT_TRUE(append_history(history(1)));
  ASSERT_TRUE(append_history(history(2)));
  ASSERT_TRUE(append_stats({1, 2, 2.5}));
  ASSERT_TRUE(append_diagnostics({}));
  ::umask(old_umask);
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir_ / "data"), 0700u);
  for (const char* name : {"history.jsonl", "stats.jsonl", "diagnostics.jsonl"}) {
    EXPECT_EQ(mode(file(name)), 0600u) << name;
  }
  ASSERT_TRUE(trim_history(1));
  EXPECT_EQ(mode(file("history.jsonl")), 0600u);
}

// A FIFO under a record file's name is no record file: readers return nothing at once and the
// trim reports it, instead of waiting for a writer that never comes.
TEST_F(RecordFiles, ReadersDoNotWaitOnAFifo) {
  fs::create_directories(dir_ / "data");
  for (const char* name : {"history.jsonl", "stats.jsonl"}) ASSERT_EQ(::mkfifo(file(name).c_str(), 0600), 0);
  EXPECT_TRUE(read_history_all().empty());
  EXPECT_TRUE(read_stats().empty());
  const auto trimmed = trim_history(1);
  ASSERT_FALSE(trimmed);
  EXPECT_TRUE(trimmed.error().starts_with("Verlauf lesen: ")) << trimmed.error();
}

TEST_F(RecordFiles, ReadersSkipBrokenLinesAndInvalidText) {
  write("stats.jsonl",
        "{\"ts\":1,\"w\":2,\"a\":3}\r\n"
        "\n   \n"
        "{\"ts\":2,\"w\":2}\n"                      // missing a
        "{\"ts\":3,\"w\":2,\"a\":1.5,\"x\":true}\n"  // extra key: read
        "{\"ts\":-4,\"w\":2,\"a\":1}\n"              // negative unsigned
        "{\"ts\":5,\"w\":\"2\",\"a\":1}\n"           // text for a number
        "{\"ts\":6,\"w\":2,\"a\":1} x\n"             // text after the object
        "{\"ts\":7,\"w\":2,\"a\":1,\"a\":2}\n"       // key twice
        "{\"x\":1,\"ts\":12,\"w\":2,\"a\":1,\"x\":2}\n"  // an other key twice: read
        "{\"ts\":8,\"w\":2,\"a\":-1}\n"              // negative float is fine
        "{\"ts\":9,\"w\":2.0,\"a\":1}\n"             // float for an integer
        "[1,2]\n"
        "{\"w\":2,\"a\":1,\"ts\":10}\n"              // key order does not matter
        "\xff\xfe\n"                                  // not text: skipped
        "{\"ts\":11,\"w\":2,\"a\":1}\n");
  EXPECT_EQ(read_stats(),
            (std::vector<StatsEntry>{{1, 2, 3}, {3, 2, 1.5}, {12, 2, 1}, {8, 2, -1}, {10, 2, 1}, {11, 2, 1}}));
}

// An append that fails part-way (a full disk, in a forked child) leaves no fragment:
// the next append is a line of its own and every record around it reads back.
TEST_F(RecordFiles, FailedAppendLeavesNoFragment) {
  ASSERT_TRUE(append_history(history(1)));
  const std::string before = read("history.jsonl");
  // The limit falls just after the first byte of "ü": the written part ends inside a character.
  const HistoryEntry umlauts = history(2, "Grüße");
  const std::size_t limit = before.size() + to_json_line(umlauts)->find("\xc3") + 1;

  const std::string report = kestavion_testing::with_file_size_limit(limit, [&] {
    const auto appended = append_history(umlauts);
    return appended ? std::string("ok") : appended.error();
  });
  EXPECT_EQ(report, "Verlauf schreiben: File too large");
  EXPECT_EQ(read("history.jsonl"), before);
  ASSERT_TRUE(append_history(history(3)));
  EXPECT_EQ(read_history_all(), (std::vector<HistoryEntry>{history(1), history(3)}));
}

// A fragment left by an append cut short elsewhere (a crash) hides nothing: the next record starts
// on a line of its own, and the fragment, cut inside a character, is skipped.
TEST_F(RecordFiles, FragmentCutInsideACharacterHidesNoLaterRecord) {
  const std::string torn = *to_json_line(history(2, "Grüße"));
  write("history.jsonl", history_line(1) + "\n" + torn.substr(0, torn.find("\xc3") + 1));
  ASSERT_TRUE(append_history(history(3)));
  ASSERT_TRUE(append_history(history(4)));
  EXPECT_EQ(read_history_all(), (std::vector<HistoryEntry>{history(1), history(3), history(4)}));
}

TEST_F(RecordFiles, ReadHistoryNewestFirst) {
  for (uint64_t ts : {1, 2, 3}) ASSERT_TRUE(append_history(history(ts)));
  EXPECT_EQ(read_history(2), (std::vector<HistoryEntry>{history(3), history(2)}));
  EXPECT_TRUE(read_history(0).empty());
  EXPECT_EQ(read_history(10).size(), 3u);
}

TEST_F(RecordFiles, TrimHistory) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += history_line(i) + "\n" + (i % 25 == 0 ? "  \n" : "");
  write("history.jsonl", text);
  ASSERT_TRUE(trim_history(500));
  EXPECT_EQ(read("history.jsonl"), text);  // 500 entries and 20 blank lines: untouched

  write("history.jsonl", text + "kaputt\n" + history_line(500) + "\n");
  ASSERT_TRUE(trim_history(500));
  const auto trimmed = read("history.jsonl");
  EXPECT_EQ(std::count(trimmed.begin(), trimmed.end(), '\n'), 500);
  EXPECT_EQ(trimmed.find("  \n"), std::string::npos);
  EXPECT_TRUE(trimmed.starts_with(history_line(2) + "\n"));  // the broken line counts and stays
  EXPECT_NE(trimmed.find("\nkaputt\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(file("history.jsonl.tmp")));

  ASSERT_TRUE(trim_history(0));
  EXPECT_EQ(read("history.jsonl"), "");
}

TEST_F(RecordFiles, TrimKeepsLinesAfterInvalidText) {
  write("history.jsonl", history_line(1) + "\n\xff\xfe\n" + history_line(2) + "\n" + history_line(3) + "\n");
  ASSERT_TRUE(trim_history(3));
  EXPECT_EQ(read("history.jsonl"), "\xff\xfe\n" + history_line(2) + "\n" + history_line(3) + "\n");
}

TEST_F(RecordFiles, ClearHistory) {
  EXPECT_TRUE(clear_history_file());  // no file
  ASSERT_TRUE(append_history(history(1)));
  ASSERT_TRUE(clear_history_file());
  EXPECT_FALSE(fs::exists(file("history.jsonl")));
  EXPECT_TRUE(trim_history(1));  // no file: nothing to do
}

TEST_F(RecordFiles, OpenFailuresNameTheFile) {
  fs::create_directories(file("stats.jsonl"));  // a folder where the file should be
  auto r = append_stats({1, 1, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("stats.jsonl oeffnen: ")) << r.error();
  fs::create_directories(file("history.jsonl"));
  EXPECT_TRUE(append_history(history(1)).error().starts_with("Verlaufsdatei oeffnen: "));
  fs::create_directories(file("diagnostics.jsonl"));
  EXPECT_TRUE(append_diagnostics({}).error().starts_with("diagnostics.jsonl oeffnen: "));
  EXPECT_TRUE(read_stats().empty());
}

TEST_F(RecordFiles, FolderThatCannotBeCreated) {
  write("blocker", "x");
  ScopedEnv env({{"KESTAVION_DATA_DIR", file("blocker").string() + "/sub"}});
  auto r = append_stats({1, 1, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Verzeichnis erstellen fehlgeschlagen: ")) << r.error();
}

TEST(RecordFilesWithoutDataFolder, AppendsFailAndReadersAreEmpty) {
  ScopedEnv env({{"KESTAVION_DATA_DIR", std::nullopt},
                 {"APPDATA", std::nullopt},
                 {"XDG_DATA_HOME", std::nullopt},
                 {"HOME", std::nullopt}});
  EXPECT_FALSE(history_path());
  EXPECT_EQ(append_stats({}).error(), "APPDATA nicht gesetzt");
  EXPECT_EQ(append_history({}).error(), "APPDATA nicht gesetzt");
  EXPECT_EQ(append_diagnostics({}).error(), "APPDATA nicht gesetzt");
  EXPECT_TRUE(read_stats().empty());
  EXPECT_TRUE(read_history(5).empty());
  EXPECT_TRUE(trim_history(1));
  EXPECT_TRUE(clear_history_file());
}
