/*
 * Runs the file-backed dictionary store against real files in temporary folders and checks both
 * sides of each step: the list in memory and the text on disk. Most tests open a store, change it
 * and compare the file with dictionary_file_text(entries()), since a successful change saves at
 * once. Others damage, replace or remove the file between calls to see what an open, a reload or a
 * merge keeps. Log output is caught with a ScopedCapture, which must exist before the call that
 * logs. The closing tests let two instances save to one file from several threads and check how
 * the path is derived.
 */
#include "kestavion_dictionary/local.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_platform/env.hpp"
#include "kestavion_testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

using namespace kestavion_dictionary;
namespace fs = std::filesystem;
namespace klog = kestavion_base::log;

namespace {

using kestavion_testing::TempDir;

using kestavion_testing::read_file;

// Replaces the file in place, going around the store's own save. Binary mode keeps bytes such as
// \r\n unchanged, and the stream is closed on return, so the next statement can read the full
// content.
void write(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Each call draws a new id, so two entries share one only if a test copies it. The fixed time of
// 1000 lies far below now_ms(), which makes it visible whether an operation stamped updated_at.
DictionaryEntry entry(std::string from, std::string to, std::uint64_t hits = 0) {
  DictionaryEntry e;
  e.id = Uuid::new_v4();
  e.from = std::move(from);
  e.to = std::move(to);
  e.created_at = 1000;
  e.updated_at = 1000;
  e.hit_count = hits;
  return e;
}

// Looks only at the folder itself, and the order of the result is unspecified, so callers use the
// count or a single element.
std::vector<fs::path> set_aside_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& f : fs::directory_iterator(dir))
    if (f.path().filename().string().find(".broken-") != std::string::npos) out.push_back(f.path());
  return out;
}

}  // namespace

TEST(LocalJsonDictionary, MissingFileGivesEmptyStoreAndFirstChangeCreatesIt) {
  TempDir dir;
  // The parent folder is absent on purpose: opening must not create it, the first save must.
  const fs::path path = dir.path() / "sub" / "dictionary.json";
  klog::ScopedCapture cap;
  auto store = LocalJsonDictionary::open(path);
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_TRUE(store->entries().empty());
  auto records = cap.records();
  // A missing file is an ordinary load of zero entries, with this one record and no warning.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "dictionary loaded");
  EXPECT_EQ(records[0].target, "kestavion_dictionary::local");
  EXPECT_EQ(records[0].field("entry_count"), "0");
  EXPECT_EQ(records[0].field("path"), path.string());
  EXPECT_FALSE(fs::exists(path.parent_path()));

  ASSERT_TRUE(store->add(entry("a", "b")));
  EXPECT_EQ(read_file(path), dictionary_file_text(store->entries()));
  // Saves go through a .tmp file beside the store, and a successful one leaves none behind.
  EXPECT_FALSE(fs::exists(dir.path() / "sub" / "dictionary.json.tmp"));
}

TEST(LocalJsonDictionary, BlankFilesAreEmptyStores) {
  TempDir dir;
  const fs::path path = dir.path() / "dictionary.json";
  // The two multi-byte texts are U+00A0 and U+3000. JSON counts only space, tab, \r and \n as
  // whitespace, so these two and \f\v would be refused if they had to pass as JSON.
  for (const char* text : {"", "  \r\n\t", "\xC2\xA0", "\f\v", "\xE3\x80\x80", "[]", " [ ] "}) {
    write(path, text);
    auto store = LocalJsonDictionary::open(path);
    ASSERT_TRUE(store) << text << ": " << store.error().display();
    EXPECT_TRUE(store->entries().empty());
    EXPECT_EQ(read_file(path), text);  // nothing written
  }
  EXPECT_TRUE(set_aside_files(dir.path()).empty());
}

TEST(LocalJsonDictionary, UnreadableFilesFailAndAreSetAside) {
  struct Case {
    std::string text;
    DictionaryStoreError::Kind kind;
    // Only the start of the error text is compared; what follows it is left open.
    std::string prefix;
  };
  // A byte order mark is not skipped, so even an empty array behind one is refused at column 1. In
  // "[] ]" the stray bracket is the fourth character, hence column 4. Invalid UTF-8 counts as an
  // Io error, not a Json one, because it is found before any parsing.
  const Case cases[] = {
      {"\xEF\xBB\xBF[]", DictionaryStoreError::Kind::Json, "json parse: expected value at line 1 column 1"},
      {"{}", DictionaryStoreError::Kind::Json, "json parse: invalid type: map, expected a sequence at line 1"},
      {"[] ]", DictionaryStoreError::Kind::Json, "json parse: trailing characters at line 1 column 4"},
      {"[{\"id\":1}]", DictionaryStoreError::Kind::Json, "json parse: invalid type: integer `1`"},
      {"[\xff]", DictionaryStoreError::Kind::Io, "io: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so the count of set-aside files below belongs to this case
    // alone.
    TempDir dir;
    const fs::path path = dir.path() / "dictionary.json";
    write(path, c.text);
    klog::ScopedCapture cap;
    auto store = LocalJsonDictionary::open(path, store_file::BrokenFile::SetAside);
    ASSERT_FALSE(store) << c.text;
    EXPECT_EQ(store.error().kind, c.kind);
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(store.error().display().rfind(c.prefix, 0), 0u) << store.error().display();

    // The user's file is kept beside the store under a new name, and the WARN names it.
    const auto aside = set_aside_files(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), c.text);
    // The file was moved, not copied, which leaves the path free for a new store.
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(cap.contains(klog::Level::Warn, "dictionary file could not be loaded and was set aside"));
    EXPECT_EQ(cap.records().back().field("moved_to"), aside[0].string());
    EXPECT_FALSE(cap.contains(klog::Level::Info, "dictionary loaded"));

    // Start-up goes on with an empty store; its first save cannot destroy the old content.
    auto fresh = LocalJsonDictionary::empty(path);
    ASSERT_TRUE(fresh.add(entry("x", "y")));
    EXPECT_EQ(read_file(aside[0]), c.text);
  }
}

// Every other reader of a file that does not load (the sync side's instance, its re-reads and
// merges) fails with the store's text and leaves the file and its own list as they were: the file
// may hold entries not yet uploaded.
TEST(LocalJsonDictionary, OnlyTheStartUpOpeningSetsABrokenFileAside) {
  TempDir dir;
  const fs::path path = dir.path() / "dictionary.json";
  auto store = LocalJsonDictionary::open(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->add(entry("lokal", "Lokal")));
  // Cut off in the middle: neither the object nor the array is closed.
  const std::string broken = "[{\"from\": \"kaputt\"";
  write(path, broken);

  // Without the second argument a broken file stays where it is; moving it has to be asked for.
  EXPECT_EQ(LocalJsonDictionary::open(path).error().kind, DictionaryStoreError::Kind::Json);
  EXPECT_EQ(store->reload().error().kind, DictionaryStoreError::Kind::Json);
  // The file is read before anything is merged, so the failure comes first and "vom-server" never
  // reaches the list.
  const auto merged = store->reload_and_merge_remote({entry("vom-server", "Server")});
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().display().rfind("json parse: ", 0), 0u) << merged.error().display();
  EXPECT_EQ(read_file(path), broken);
  EXPECT_TRUE(set_aside_files(dir.path()).empty());
  ASSERT_EQ(store->entries().size(), 1u);
  EXPECT_EQ(store->entries()[0].from, "lokal");

  // The next local save writes a whole file again.
  ASSERT_TRUE(store->add(entry("danach", "Danach")));
  auto again = LocalJsonDictionary::open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries().size(), 2u);
}

// Only regular files are read, and only up to the bound: a FIFO fails at once (no writer ever
// comes), a file above the bound fails without being read whole.
TEST(LocalJsonDictionary, FifosAndOversizedFilesAreIoErrors) {
  TempDir dir;
  const fs::path fifo = dir.path() / "dictionary.json";
  // Nobody opens the other end, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = LocalJsonDictionary::open(fifo, store_file::BrokenFile::SetAside);
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error().display(), "io: not a regular file");
  EXPECT_TRUE(set_aside_files(dir.path()).empty()) << "only regular files are set aside";

  const fs::path big = dir.path() / "big.json";
  write(big, "[");
  // One byte above the bound of 64 * 1024 * 1024 = 67108864, the smallest size that must be
  // refused.
  fs::resize_file(big, store_file::kMaxStoreFileBytes + 1);  // sparse: no disk needed
  auto from_big = LocalJsonDictionary::open(big);
  ASSERT_FALSE(from_big);
  EXPECT_EQ(from_big.error().display(), "io: file too large (more than 67108864 bytes)");
}

TEST(LocalJsonDictionary, FolderInPlaceOfTheFileIsAnIoErrorAndStaysPut) {
  TempDir dir;
  const fs::path path = dir.path() / "dictionary.json";
  // Something exists at the path, so this must not pass for a missing file and give an empty
  // store.
  fs::create_directory(path);
  auto store = LocalJsonDictionary::open(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, DictionaryStoreError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(path));
}

TEST(LocalJsonDictionary, ReloadFollowsTheFile) {
  TempDir dir;
  const fs::path path = dir.path() / "dictionary.json";
  auto a = LocalJsonDictionary::open(path);
  auto b = LocalJsonDictionary::open(path);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->add(entry("a", "b")));
  // Each instance holds its own list; a save by one reaches the other only through reload().
  EXPECT_TRUE(b->entries().empty());
  ASSERT_TRUE(b->reload());
  EXPECT_EQ(b->entries(), a->entries());

  write(path, "[oops");
  auto failed = b->reload();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DictionaryStoreError::Kind::Json);
  EXPECT_EQ(b->entries().size(), 1u);  // kept as it was

  // A missing file counts as an empty list on reload too, so the entries go. A broken file, as
  // above, keeps them.
  fs::remove(path);
  ASSERT_TRUE(b->reload());
  EXPECT_TRUE(b->entries().empty());
}

TEST(LocalJsonDictionary, FileRoundTripIsByteExact) {
  TempDir dir;
  const fs::path path = dir.path() / "dictionary.json";
  // In the first record each optional field except the scope differs from its default, so a field
  // lost on reading would show. The second adds a team scope, a non-ASCII text and escaped quotes
  // and backslashes.
  const std::string text =
      "[\n"
      "  {\n"
      "    \"id\": \"0b1d9c52-7a2e-4f4e-9a51-1c2d3e4f5a6b\",\n"
      "    \"from\": \"kestavion\",\n"
      "    \"to\": \"Kestavion\",\n"
      "    \"case_sensitive\": true,\n"
      "    \"word_boundary\": false,\n"
      "    \"scope\": {\n"
      "      \"kind\": \"personal\"\n"
      "    },\n"
      "    \"source\": \"bulk_import\",\n"
      "    \"enabled\": false,\n"
      "    \"created_at\": 1700000000000,\n"
      "    \"updated_at\": 1700000000001,\n"
      "    \"hit_count\": 7\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"0b1d9c52-7a2e-4f4e-9a51-1c2d3e4f5a6c\",\n"
      "    \"from\": \"Köln\",\n"
      "    \"to\": \"K\\\"öln\\\\\",\n"
      "    \"case_sensitive\": false,\n"
      "    \"word_boundary\": true,\n"
      "    \"scope\": {\n"
      "      \"kind\": \"team\",\n"
      "      \"team_id\": \"0b1d9c52-7a2e-4f4e-9a51-1c2d3e4f5a6d\"\n"
      "    },\n"
      "    \"source\": \"manual\",\n"
      "    \"enabled\": true,\n"
      "    \"created_at\": 1,\n"
      "    \"updated_at\": 2,\n"
      "    \"hit_count\": 0\n"
      "  }\n"
      "]";
  write(path, text);
  auto store = LocalJsonDictionary::open(path);
  ASSERT_TRUE(store) << store.error().display();
  ASSERT_EQ(store->entries().size(), 2u);
  EXPECT_EQ(store->entries()[1].to, "K\"öln\\");
  // save() writes the list as it was read: same order, and no new time stamps.
  ASSERT_TRUE(store->save());
  EXPECT_EQ(read_file(path), text);

  // replace_entries() saves by itself, so no save() is needed.
  ASSERT_TRUE(store->replace_entries({}));
  EXPECT_EQ(read_file(path), "[]");
}

TEST(LocalJsonDictionary, UpdateRemoveAndErrors) {
  TempDir dir;
  const fs::path path = dir.path() / "dictionary.json";
  auto store = LocalJsonDictionary::open(path);
  ASSERT_TRUE(store);

  const Uuid missing = Uuid::new_v4();
  // Removing an unknown id is an error that carries the id, not a silent success.
  auto nf = store->remove(missing);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().display(), "entry not found: " + missing.to_string());
  EXPECT_EQ(nf.error().debug(), "NotFound(" + missing.to_string() + ")");
  EXPECT_FALSE(fs::exists(path));  // nothing written

  DictionaryEntry first = entry("a", "b");
  // A copy, so it has the same id. add() does not refuse a second entry with an id already in the
  // list.
  DictionaryEntry twin = first;
  twin.from = "twin";
  ASSERT_TRUE(store->add(first));
  ASSERT_TRUE(store->add(twin));
  ASSERT_TRUE(store->add(entry("c", "d", 9)));

  // Taken before the update. Both may fall in the same millisecond, so the check below allows
  // equality.
  const std::uint64_t before = now_ms();
  ASSERT_TRUE(store->update(first.id, {}));  // an empty patch still stamps and saves
  EXPECT_GE(store->entries()[0].updated_at, before);
  EXPECT_EQ(store->entries()[1].updated_at, 1000u);  // only the first of two with the id

  // Fields left unset keep their value: `to` stays "b". A set false is a change and not the same
  // as unset.
  DictionaryEntryPatch patch;
  patch.from = "A";
  patch.enabled = false;
  ASSERT_TRUE(store->update(first.id, patch));
  EXPECT_EQ(store->entries()[0].from, "A");
  EXPECT_EQ(store->entries()[0].to, "b");
  EXPECT_FALSE(store->entries()[0].enabled);
  EXPECT_EQ(store->entries()[0].created_at, 1000u);
  EXPECT_EQ(read_file(path), dictionary_file_text(store->entries()));

  EXPECT_EQ(store->update(missing, patch).error().kind, DictionaryStoreError::Kind::NotFound);

  // Three entries become one: remove() does not stop at the first match as update() does.
  ASSERT_TRUE(store->remove(first.id));  // both holders of the id go
  ASSERT_EQ(store->entries().size(), 1u);
  EXPECT_EQ(store->entries()[0].from, "c");
  EXPECT_EQ(read_file(path), dictionary_file_text(store->entries()));
}

TEST(LocalJsonDictionary, RecordHitCountsSaturatesAndSaves) {
  TempDir dir;
  const fs::path path = dir.path() / "dictionary.json";
  auto store = LocalJsonDictionary::open(path);
  ASSERT_TRUE(store);
  // record_hit() returns nothing, so an unknown id passes silently.
  store->record_hit(Uuid::new_v4());
  EXPECT_FALSE(fs::exists(path));  // unknown id: nothing written

  // One below the largest 64-bit value: the first hit reaches the top, and the second must stay
  // there instead of wrapping to 0.
  DictionaryEntry e = entry("a", "b", 18446744073709551614ull);
  ASSERT_TRUE(store->add(e));
  store->record_hit(e.id);
  EXPECT_EQ(store->entries()[0].hit_count, 18446744073709551615ull);
  // With the file gone, its return proves that the second hit was saved although the count no
  // longer changes.
  fs::remove(path);
  store->record_hit(e.id);
  EXPECT_EQ(store->entries()[0].hit_count, 18446744073709551615ull);
  // A hit does not stamp updated_at. merge_remote() compares that time, so a stamp here would make
  // the local entry look newer than the server's.
  EXPECT_EQ(store->entries()[0].updated_at, 1000u);
  EXPECT_EQ(read_file(path), dictionary_file_text(store->entries()));  // written even at the top
}

// The hits of a dictation are saved once; the file ends as it would after one record_hit per id.
TEST(LocalJsonDictionary, RecordHitsEndsLikeOneRecordHitPerId) {
  TempDir dir;
  std::vector<DictionaryEntry> entries = {entry("a", "1", 3), entry("b", "2"), entry("c", "3", 18446744073709551615ull)};
  entries.push_back(entries[1]);  // a second entry with b's id (hand-edited file)
  // Holds b twice and one unknown id. Starting from 3, 0 and the maximum, a ends at 4, b at 2, and
  // c stays at the top.
  const std::vector<Uuid> hits = {entries[1].id, Uuid::new_v4(), entries[2].id, entries[1].id, entries[0].id};
  auto one_by_one = LocalJsonDictionary::empty(dir.path() / "one.json");
  auto at_once = LocalJsonDictionary::empty(dir.path() / "once.json");
  ASSERT_TRUE(one_by_one.replace_entries(entries));
  // Both stores get the same entries with the same ids, so their files can be compared as text.
  ASSERT_TRUE(at_once.replace_entries(entries));
  for (const auto& id : hits) one_by_one.record_hit(id);
  at_once.record_hits(hits);
  EXPECT_EQ(read_file(dir.path() / "once.json"), read_file(dir.path() / "one.json"));
  EXPECT_EQ(at_once.entries()[1].hit_count, 2u);
  // The second holder of b's id gets none of the hits; they go to the first match.
  EXPECT_EQ(at_once.entries()[3].hit_count, 0u);

  // Removed first, so that any save by the next two calls would bring the file back.
  fs::remove(dir.path() / "once.json");
  at_once.record_hits(std::vector<Uuid>{Uuid::new_v4()});
  at_once.record_hits({});
  EXPECT_FALSE(fs::exists(dir.path() / "once.json"));  // nothing counted: nothing written
}

TEST(LocalJsonDictionary, FailedSavesKeepTheChangeInMemory) {
  TempDir dir;
  const fs::path path = dir.path() / "dictionary.json";
  auto store = LocalJsonDictionary::open(path);
  ASSERT_TRUE(store);
  // This must come after the open, since a folder at the path makes opening fail.
  fs::create_directories(path / "blocker");  // the rename onto a non-empty folder fails

  auto r = store->add(entry("a", "b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DictionaryStoreError::Kind::Io);
  EXPECT_EQ(r.error().display().rfind("io: ", 0), 0u);
  // The entry stays in the list although add() reported an error, so a later save can still write
  // it without another add().
  EXPECT_EQ(store->entries().size(), 1u);
  EXPECT_FALSE(fs::exists(dir.path() / "dictionary.json.tmp"));  // removed after the failed rename

  klog::ScopedCapture cap;
  // With no result to return, a failed save shows only as a warning, and the hit still counts in
  // memory.
  store->record_hit(store->entries()[0].id);
  EXPECT_EQ(store->entries()[0].hit_count, 1u);
  ASSERT_TRUE(cap.contains(klog::Level::Warn, "dictionary save after record_hit failed", "kestavion_dictionary::local"));
  EXPECT_EQ(cap.records().back().field("error")->rfind("io: ", 0), 0u);
}

TEST(LocalJsonDictionary, PipelineEntriesAndList) {
  TempDir dir;
  auto store = LocalJsonDictionary::open(dir.path() / "dictionary.json");
  ASSERT_TRUE(store);
  DictionaryEntry a = entry("a", "1", 2);
  DictionaryEntry b = entry("b", "2", 5);
  DictionaryEntry c = entry("c", "3", 2);
  // This entry and the team one have the highest count, 9, so either would come first if it were
  // not filtered out.
  DictionaryEntry off = entry("off", "4", 9);
  off.enabled = false;
  DictionaryEntry team = entry("team", "5", 9);
  team.scope = Scope::team(Uuid::new_v4());
  ASSERT_TRUE(store->replace_entries({a, b, off, c, team}));

  std::vector<std::string> order;
  for (const auto& e : store->pipeline_entries()) order.push_back(e.from);
  // Most hits first: b has 5. a and c tie at 2 and keep their order in the list.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));

  EXPECT_EQ(store->list(Scope::personal()).size(), 4u);  // disabled included, team not
  EXPECT_EQ(store->list(team.scope), std::vector<DictionaryEntry>{team});
  // Team scopes match by team id, not just by kind.
  EXPECT_TRUE(store->list(Scope::team(Uuid::new_v4())).empty());
}

TEST(LocalJsonDictionary, MergeRemote) {
  TempDir dir;
  const fs::path path = dir.path() / "dictionary.json";
  auto store = LocalJsonDictionary::open(path);
  ASSERT_TRUE(store);

  // The times are chosen around those of the server list below: one newer, one equal, one older.
  DictionaryEntry newer_local = entry("keep-local", "L");
  newer_local.updated_at = 50;
  DictionaryEntry equal = entry("equal", "L");
  equal.updated_at = 40;
  DictionaryEntry older_local = entry("take-server", "L");
  older_local.updated_at = 10;
  DictionaryEntry local_only = entry("local-only", "L");
  DictionaryEntry team = entry("team", "L");
  team.scope = Scope::team(Uuid::new_v4());
  // Two entries with one id, which the server list does not contain.
  DictionaryEntry dup_first = entry("dup-first", "L");
  DictionaryEntry dup_last = dup_first;
  dup_last.from = "dup-last";
  ASSERT_TRUE(store->replace_entries({newer_local, equal, older_local, local_only, team, dup_first, dup_last}));

  // Works on a copy and keeps the id, so the result is the same entry as the server would hold it.
  // The texts "L" and "S" later tell which side won.
  auto server = [](DictionaryEntry e, std::uint64_t updated) {
    e.to = "S";
    e.updated_at = updated;
    e.hit_count = 42;
    return e;
  };
  DictionaryEntry server_only = entry("server-only", "S");
  server_only.source = EntrySource::AutoLearned;
  // The newer updated_at wins, and a tie goes to the local entry: 50 against 49 and 40 against 40
  // keep "L", 11 against 10 takes "S". An id the store does not know is added.
  ASSERT_TRUE(store->merge_remote(
      {server(newer_local, 49), server(equal, 40), server(older_local, 11), server_only}));

  // The pointer leads into the store's own list, so it is used only until the next change.
  auto find = [&](const std::string& from) -> const DictionaryEntry* {
    for (const auto& e : store->entries())
      if (e.from == from) return &e;
    return nullptr;
  };
  ASSERT_TRUE(find("keep-local"));
  EXPECT_EQ(find("keep-local")->to, "L");
  EXPECT_EQ(find("equal")->to, "L");
  ASSERT_TRUE(find("take-server"));
  EXPECT_EQ(find("take-server")->to, "S");
  // The server's entry replaces the local one whole; the two hit counts are not added up.
  EXPECT_EQ(find("take-server")->hit_count, 42u);
  ASSERT_TRUE(find("server-only"));
  EXPECT_EQ(find("server-only")->source, EntrySource::AutoLearned);
  // Missing from the server's list does not mean deleted: local entries stay, those of a team too.
  EXPECT_TRUE(find("local-only"));
  EXPECT_TRUE(find("team"));
  // Of two local entries with one id, the merge keeps the later one.
  EXPECT_FALSE(find("dup-first"));
  EXPECT_TRUE(find("dup-last"));
  // Seven entries before, one less for the shared id, one more from the server: seven again.
  EXPECT_EQ(store->entries().size(), 7u);
  EXPECT_EQ(read_file(path), dictionary_file_text(store->entries()));

  fs::remove(path);
  ASSERT_TRUE(store->merge_remote({}));  // an empty server list still writes the file
  EXPECT_TRUE(fs::exists(path));
}

// The sync side keeps its own instance on the same file: saves of both never interleave, and a
// reader never meets a half-written file.
TEST(LocalJsonDictionary, ConcurrentSavesFromTwoInstancesStayIntact) {
  TempDir dir;
  const fs::path path = dir.path() / "dictionary.json";
  auto a = LocalJsonDictionary::open(path);
  auto b = LocalJsonDictionary::open(path);
  ASSERT_TRUE(a && b);
  // Distinct large lists, so an interleaved write would show.
  std::vector<DictionaryEntry> list_a;
  std::vector<DictionaryEntry> list_b;
  // The texts differ in length as well as content, so the two files have different sizes and a mix
  // of both would not pass.
  for (int i = 0; i < 300; ++i) {
    list_a.push_back(entry("a" + std::to_string(i), std::string(50, 'x')));
    list_b.push_back(entry("b" + std::to_string(i), std::string(80, 'y')));
  }
  // Both lists are saved before any thread starts. The reader then finds 300 entries from its
  // first open on and never a missing file, which would load as 0.
  ASSERT_TRUE(a->replace_entries(list_a));
  ASSERT_TRUE(b->replace_entries(list_b));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto r = LocalJsonDictionary::open(path);
      // Only counted here and checked after the join. A torn file would show as a failed load or a
      // wrong number of entries.
      if (!r || (r->entries().size() != 300)) ++bad;
    }
  });
  // Each store is used by one thread only; what the two threads share is the file.
  auto hammer = [](LocalJsonDictionary& store, std::atomic<int>& failures) {
    for (int i = 0; i < 30; ++i) {
      // record_hit() already saves but reports a failure only in the log. The save() after it
      // returns a result that can be counted, which makes two writes in each round.
      store.record_hit(store.entries()[static_cast<std::size_t>(i)].id);
      if (!store.save()) ++failures;
    }
  };
  std::atomic<int> failures{0};
  std::thread ta([&] { hammer(*a, failures); });
  std::thread tb([&] { hammer(*b, failures); });
  ta.join();
  tb.join();
  // Set only after both writers are done, so the reader keeps opening the file during all of their
  // saves.
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  const std::string final_text = read_file(path);
  // The last save wins as a whole. The instances do not merge, so the file equals one of the two
  // lists, hits included.
  EXPECT_TRUE(final_text == dictionary_file_text(a->entries()) || final_text == dictionary_file_text(b->entries()));
  EXPECT_TRUE(set_aside_files(dir.path()).empty());
}

TEST(LocalJsonDictionary, PathFollowsTheDataFolder) {
  kestavion_platform::env::ScopedEnv env({{"KESTAVION_DATA_DIR", "/data"}});
  EXPECT_EQ(dictionary_path(), fs::path("/data/dictionary.json"));
  // With all four variables unset there is no folder to build on, and the result is nullopt
  // instead of a relative path.
  kestavion_platform::env::ScopedEnv none({{"KESTAVION_DATA_DIR", std::nullopt},
                                           {"APPDATA", std::nullopt},
                                           {"XDG_DATA_HOME", std::nullopt},
                                           {"HOME", std::nullopt}});
  EXPECT_EQ(dictionary_path(), std::nullopt);
}
