/*
 * Exercises the local snippet store from outside: validation limits, duplicate detection on
 * lower-cased triggers, update, remove, merge, logging and the exact JSON text. Store tests work
 * on a file in a fresh temporary directory and mostly seed it through replace_entries, which
 * accepts entries that add would refuse. They then check the list in memory against the text on
 * disk, because a refused change must leave both alone. Steps within a test build on one another,
 * so inserting or reordering calls changes what later expectations see.
 */
#include "kestavion_snippets/local.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace kestavion_snippets;
namespace fs = std::filesystem;
namespace klog = kestavion_base::log;
using Kind = SnippetValidationError::Kind;

namespace {

using kestavion_testing::TempDir;

using kestavion_testing::read_file;

// Both times are fixed at 1000, so a test can tell whether a call stamped updated_at. The id is
// new on each call; a test that needs two entries with one id has to copy it.
TextSnippet snippet(std::string trigger, std::string replacement = "Ersatz", std::uint64_t hits = 0) {
  TextSnippet s;
  s.id = Uuid::new_v4();
  s.trigger = std::move(trigger);
  s.replacement = std::move(replacement);
  s.created_at = 1000;
  s.updated_at = 1000;
  s.hit_count = hits;
  return s;
}

// The count is in units, not bytes: repeat("ä", 32) is 32 characters but 64 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Turns a store result into one optional, so a case table can hold "accepted" as nullopt next to
// the refusal kinds. An error other than Invalid is recorded as a test failure here.
std::optional<Kind> refusal(const std::expected<void, SnippetStoreError>& r) {
  if (r) return std::nullopt;
  EXPECT_EQ(r.error().kind, SnippetStoreError::Kind::Invalid) << r.error().display();
  return r.error().invalid.kind;
}

// Members are initialised in declaration order: path needs dir, and store needs path. Destruction
// runs in reverse, so the store is gone before its directory.
struct Store {
  TempDir dir;
  fs::path path = dir.path() / "text_snippets.json";
  LocalJsonSnippets store = *LocalJsonSnippets::open(path);
};

}  // namespace

// The limits are part of these texts, so changing a limit in the validator also changes the
// strings expected here. The store error wraps the validation error with a prefix in display() and
// with Invalid(...) in debug().
TEST(SnippetValidation, Texts) {
  EXPECT_EQ(SnippetValidationError::trigger_too_short().display(), "Trigger ist zu kurz (mindestens 4 Zeichen)");
  EXPECT_EQ(SnippetValidationError::trigger_too_long().display(), "Trigger ist zu lang (maximal 32 Zeichen)");
  EXPECT_EQ(SnippetValidationError::replacement_too_long().display(),
            "Ersetzungs-Text ist zu lang (maximal 4000 Zeichen)");
  EXPECT_EQ(SnippetValidationError::duplicate_trigger().display(), "Ein Eintrag mit diesem Trigger existiert bereits");
  EXPECT_EQ(SnippetValidationError::trigger_too_short().fmt_debug(), "TriggerTooShort { min: 4 }");
  EXPECT_EQ(SnippetValidationError::trigger_too_long().fmt_debug(), "TriggerTooLong { max: 32 }");
  EXPECT_EQ(SnippetValidationError::replacement_too_long().fmt_debug(), "ReplacementTooLong { max: 4000 }");
  EXPECT_EQ(SnippetValidationError::duplicate_trigger().fmt_debug(), "DuplicateTrigger");
  const auto e = SnippetStoreError::invalid_snippet(SnippetValidationError::trigger_too_short());
  EXPECT_EQ(e.display(), "invalid snippet: Trigger ist zu kurz (mindestens 4 Zeichen)");
  EXPECT_EQ(e.debug(), "Invalid(TriggerTooShort { min: 4 })");
}

TEST(SnippetValidation, AddLimits) {
  struct Case {
    std::string trigger;
    std::string replacement;
    std::optional<Kind> refused;
  };
  // Both trigger bounds are inclusive and count characters: 4 and 32 pass, 3 and 33 do not. The
  // replacement limit works the same way, as 4000 "ö" pass although they take 8000 bytes. The
  // replacement has no lower bound.
  const Case cases[] = {
      {"abc", "x", Kind::TriggerTooShort},
      {"", "x", Kind::TriggerTooShort},
      {"abcd", "x", std::nullopt},
      {"Grüß", "x", std::nullopt},  // 4 characters, 6 bytes
      {repeat("a", 32), "x", std::nullopt},
      {repeat("ä", 32), "x", std::nullopt},  // 64 bytes
      {repeat("a", 33), "x", Kind::TriggerTooLong},
      {"repl4000", repeat("ö", 4000), std::nullopt},
      {"repl4001", repeat("a", 4001), Kind::ReplacementTooLong},
      {"leer", "", std::nullopt},
      {repeat("a", 40), repeat("a", 5000), Kind::TriggerTooLong},  // the first failing check wins
  };
  // One store serves all the cases, so the accepted triggers must differ from each other, or a
  // later row would be refused as a duplicate.
  Store s;
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(s.store.add(snippet(c.trigger, c.replacement))), c.refused) << c.trigger.size();
  }
  // A short trigger that also exists is refused for its length first.
  TextSnippet two = snippet("ab");
  // Going through replace_entries is what gets a two-character trigger into the store, since add
  // would refuse it. It also drops the entries left by the loop.
  ASSERT_TRUE(s.store.replace_entries({two}));
  EXPECT_EQ(refusal(s.store.add(snippet("AB"))), Kind::TriggerTooShort);
}

TEST(SnippetValidation, DuplicateTriggers) {
  Store s;
  TextSnippet mfg = snippet("MfG!");
  TextSnippet strasse = snippet("STRASSE");
  TextSnippet off = snippet("aus geschaltet");
  off.enabled = false;
  TextSnippet team = snippet("teamtext");
  team.scope = Scope::team(Uuid::new_v4());
  ASSERT_TRUE(s.store.replace_entries({mfg, strasse, off, team}));
  // Taken after seeding, so comparing against it later shows whether a refused add touched the
  // file.
  const std::string before = read_file(s.path);

  EXPECT_EQ(refusal(s.store.add(snippet("mfg!"))), Kind::DuplicateTrigger);
  EXPECT_EQ(refusal(s.store.add(snippet("Aus Geschaltet"))), Kind::DuplicateTrigger);  // disabled still blocks
  EXPECT_EQ(refusal(s.store.add(snippet("TEAMTEXT"))), Kind::DuplicateTrigger);        // any scope blocks
  EXPECT_EQ(read_file(s.path), before);  // refusals write nothing
  EXPECT_EQ(s.store.snippets().size(), 4u);
  // "Straße" lowers to "straße" and the stored "STRASSE" to "strasse", so they differ. Case
  // folding would turn ß into ss and make them collide.
  EXPECT_EQ(refusal(s.store.add(snippet("Straße"))), std::nullopt);  // lower-casing, not folding
  EXPECT_EQ(refusal(s.store.add(snippet(" MfG!"))), std::nullopt);   // nothing trimmed

  // No Greek trigger is stored at this point; the match further down depends on the add in
  // between.
  EXPECT_TRUE(is_duplicate_trigger(s.store.snippets(), "ΌΔΟΣ", std::nullopt) == false);
  ASSERT_TRUE(s.store.add(snippet("ὀδός")));
  EXPECT_TRUE(is_duplicate_trigger(s.store.snippets(), "ὈΔΌΣ"));  // final capital sigma lowers to ς
  EXPECT_TRUE(is_duplicate_trigger(s.store.snippets(), "mfg!", std::nullopt));
  // Passing an id exempts that entry from the comparison, so a snippet does not collide with
  // itself while it is being edited.
  EXPECT_FALSE(is_duplicate_trigger(s.store.snippets(), "mfg!", mfg.id));
}

TEST(SnippetValidation, UnicodeLowercase) {
  EXPECT_EQ(unicode_lowercase("ÄÖÜ STRASSE Straße ẞ"), "äöü strasse straße ß");
  // One character becomes two: a plain i followed by the combining dot above, U+0307, whose UTF-8
  // bytes are CC 87. Lower-casing can therefore change the character count.
  EXPECT_EQ(unicode_lowercase("İ"), "i\xCC\x87");
  // A sigma ending a word lowers to ς, and a following full stop does not stop it from being
  // word-final.
  EXPECT_EQ(unicode_lowercase("ΟΔΟΣ ΟΔΟΣ."), "οδος οδος.");
  EXPECT_EQ(unicode_lowercase("ΣΑ Σ"), "σα σ");  // a lone sigma is not word-final
  // The Kelvin sign shrinks from three bytes to the single ASCII letter k. The second character
  // lies beyond U+FFFF and takes four bytes in UTF-8, which checks that such characters are mapped
  // too.
  EXPECT_EQ(unicode_lowercase("\u212A \U00010400"), "k \U00010428");
}

// The checks address entries by position (0 is a, 1 is b, 2 is short_one), which works because an
// update leaves an entry in its place.
TEST(LocalJsonSnippets, UpdateRules) {
  Store s;
  TextSnippet a = snippet("gruss");
  TextSnippet b = snippet("mfg-text");
  TextSnippet short_one = snippet("ok");  // from the server: below the limit
  ASSERT_TRUE(s.store.replace_entries({a, b, short_one}));

  // A patch changes just the fields that are set. This one lowers to the entry's own trigger,
  // which must not count as a duplicate.
  TextSnippetPatch own_case;
  own_case.trigger = "GRUSS";
  EXPECT_TRUE(s.store.update(a.id, own_case));
  EXPECT_EQ(s.store.snippets()[0].trigger, "GRUSS");

  TextSnippetPatch other;
  other.trigger = "MFG-TEXT";
  EXPECT_EQ(refusal(s.store.update(a.id, other)), Kind::DuplicateTrigger);

  // Unknown id: the duplicate test comes first.
  EXPECT_EQ(refusal(s.store.update(Uuid::new_v4(), other)), Kind::DuplicateTrigger);
  // With a trigger nobody holds, the duplicate test passes and the unknown id becomes the reported
  // error.
  TextSnippetPatch free;
  free.trigger = "frei-text";
  auto nf = s.store.update(Uuid::new_v4(), free);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().kind, SnippetStoreError::Kind::NotFound);

  // Disabling a snippet whose stored trigger is too short is refused and changes nothing.
  const std::string before = read_file(s.path);
  TextSnippetPatch disable;
  disable.enabled = false;
  // The limits apply to the snippet as it would be after the patch, not just to the patched field:
  // "ok" has two characters, so even a change of enabled is refused.
  EXPECT_EQ(refusal(s.store.update(short_one.id, disable)), Kind::TriggerTooShort);
  EXPECT_TRUE(s.store.snippets()[2].enabled);
  EXPECT_EQ(read_file(s.path), before);

  // A refused shortening leaves the old trigger, also after a later successful save.
  TextSnippetPatch shorten;
  shorten.trigger = "gr";
  EXPECT_EQ(refusal(s.store.update(a.id, shorten)), Kind::TriggerTooShort);
  TextSnippetPatch repl;
  repl.replacement = "Viele Grüße";
  // Saving b writes the whole list. Had the refused "gr" stayed in memory on a, this save would
  // have carried it to disk.
  ASSERT_TRUE(s.store.update(b.id, repl));
  EXPECT_EQ(s.store.snippets()[0].trigger, "GRUSS");
  EXPECT_NE(read_file(s.path).find("\"trigger\": \"GRUSS\""), std::string::npos);

  // An empty patch stamps updated_at and saves.
  const std::uint64_t t0 = now_ms();
  ASSERT_TRUE(s.store.update(b.id, {}));
  // At least t0 rather than greater, because the update can finish within the same millisecond.
  EXPECT_GE(s.store.snippets()[1].updated_at, t0);
  EXPECT_EQ(s.store.snippets()[1].created_at, 1000u);
  EXPECT_EQ(read_file(s.path), text_snippets_file_text(s.store.snippets()));
}

TEST(LocalJsonSnippets, RemoveRecordHitAndPipelineOrder) {
  Store s;
  TextSnippet abcd = snippet("abcd");
  TextSnippet mfgxy = snippet("mfgxy");
  TextSnippet wxyz = snippet("wxyz", "x", 3);
  TextSnippet twin = snippet("zwilling");
  // Two entries under one id, a state that replace_entries accepts, to show below that remove
  // takes out both.
  twin.id = abcd.id;
  TextSnippet off = snippet("ausgeschaltet");
  off.enabled = false;
  TextSnippet team = snippet("teamsnippet-lang");
  team.scope = Scope::team(Uuid::new_v4());
  TextSnippet eq1 = snippet("eins");
  TextSnippet eq2 = snippet("zwei");
  ASSERT_TRUE(s.store.replace_entries({abcd, mfgxy, wxyz, off, team}));

  std::vector<std::string> order;
  for (const auto& x : s.store.pipeline_snippets()) order.push_back(x.trigger);
  // Longer triggers come first, then those with more hits: mfgxy has 5 characters, while wxyz and
  // abcd have 4 each and 3 hits beat 0. The disabled and the team snippet are left out.
  EXPECT_EQ(order, (std::vector<std::string>{"mfgxy", "wxyz", "abcd"}));

  ASSERT_TRUE(s.store.replace_entries({eq1, eq2}));
  order.clear();
  for (const auto& x : s.store.pipeline_snippets()) order.push_back(x.trigger);
  // Both triggers have four characters and no hits, so they tie and come out in stored order.
  EXPECT_EQ(order, (std::vector<std::string>{"eins", "zwei"}));

  ASSERT_TRUE(s.store.replace_entries({abcd, mfgxy, twin}));
  ASSERT_TRUE(s.store.remove(abcd.id));  // both holders of the id
  EXPECT_EQ(s.store.snippets(), std::vector<TextSnippet>{mfgxy});
  // With the file gone, any save would recreate it, so its absence proves that the failed remove
  // and the hit on an unknown id wrote nothing.
  fs::remove(s.path);
  EXPECT_EQ(s.store.remove(abcd.id).error().display(), "entry not found: " + abcd.id.to_string());
  EXPECT_FALSE(fs::exists(s.path));

  s.store.record_hit(Uuid::new_v4());
  EXPECT_FALSE(fs::exists(s.path));
  TextSnippet top = snippet("maximal", "x", 18446744073709551615ull);
  ASSERT_TRUE(s.store.add(top));
  // The counter already holds the largest 64-bit value, so the hit must leave it there instead of
  // wrapping to 0. A hit also leaves updated_at alone, the time that merge_remote compares.
  s.store.record_hit(top.id);
  EXPECT_EQ(s.store.snippets().back().hit_count, 18446744073709551615ull);
  EXPECT_EQ(s.store.snippets().back().updated_at, 1000u);
}

TEST(LocalJsonSnippets, MergeRemote) {
  Store s;
  TextSnippet same = snippet("gleich-alt");
  same.updated_at = 20;
  TextSnippet older = snippet("lokal-alt");
  older.updated_at = 10;
  TextSnippet local_only = snippet("nur-lokal");
  TextSnippet team = snippet("team-text");
  team.scope = Scope::team(Uuid::new_v4());
  TextSnippet dup1 = snippet("doppelt-1");
  // The copy shares dup1's id and times, so the merge has to settle a duplicate that is purely
  // local; the later entry, "doppelt-2", survives.
  TextSnippet dup2 = dup1;
  dup2.trigger = "doppelt-2";
  ASSERT_TRUE(s.store.replace_entries({same, older, local_only, team, dup1, dup2}));

  TextSnippet same_remote = same;
  same_remote.trigger = "vom-server-1";
  TextSnippet newer_remote = older;
  newer_remote.trigger = "vom-server-2";
  newer_remote.updated_at = 11;
  TextSnippet remote_only = snippet("ab");  // taken unaltered, limits do not apply
  // The remote copy wins just when it is strictly newer: 20 against 20 keeps "gleich-alt", while
  // 11 against 10 brings in "vom-server-2". Entries known to one side alone are kept, so six local
  // entries lose one duplicate and gain "ab", which makes six again.
  ASSERT_TRUE(s.store.merge_remote({same_remote, newer_remote, remote_only}));

  std::vector<std::string> triggers;
  for (const auto& x : s.store.snippets()) triggers.push_back(x.trigger);
  // Sorted so that the test does not depend on the order in which the merge leaves the entries.
  std::sort(triggers.begin(), triggers.end());
  EXPECT_EQ(triggers, (std::vector<std::string>{"ab", "doppelt-2", "gleich-alt", "nur-lokal", "team-text",
                                                "vom-server-2"}));
  EXPECT_EQ(read_file(s.path), text_snippets_file_text(s.store.snippets()));
}

TEST(LocalJsonSnippets, OpenLogsAndFailedSaveKeepsTheSnippet) {
  TempDir dir;
  const fs::path path = dir.path() / "text_snippets.json";
  klog::ScopedCapture cap;
  auto store = LocalJsonSnippets::open(path);
  ASSERT_TRUE(store);
  // An ASSERT, because back() on the next line needs at least one captured record.
  ASSERT_TRUE(cap.contains(klog::Level::Info, "text_snippets loaded", "kestavion_snippets::local"));
  EXPECT_EQ(cap.records().back().field("snippet_count"), "0");
  // Opening a path without a file succeeds with an empty list and creates nothing.
  EXPECT_FALSE(fs::exists(path));

  // A directory with something in it now sits at the file's path, so the save cannot put a file
  // there.
  fs::create_directories(path / "blocker");
  auto r = store->add(snippet("neuer-text"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SnippetStoreError::Kind::Io);
  // The Io error does not roll back the add: the snippet stays in memory although it never reached
  // the disk.
  EXPECT_EQ(store->list(Scope::personal()).size(), 1u);
  // The same save failure shows up here as a warning in the log.
  store->record_hit(store->snippets()[0].id);
  EXPECT_TRUE(cap.contains(klog::Level::Warn, "text_snippets save after record_hit failed"));
}

TEST(LocalJsonSnippets, BrokenFileIsSetAsideAndRoundTripIsExact) {
  TempDir dir;
  const fs::path path = dir.path() / "text_snippets.json";
  { std::ofstream(path) << "[{\"id\":\"x\"}]"; }
  klog::ScopedCapture cap;
  // Only the opening that asks for it (start-up's) moves the file.
  ASSERT_FALSE(LocalJsonSnippets::open(path));
  EXPECT_TRUE(fs::exists(path));
  // Setting the file aside still returns the parse error instead of a store, so the caller has to
  // start over with empty(), as done below.
  auto broken = LocalJsonSnippets::open(path, kestavion_dictionary::store_file::BrokenFile::SetAside);
  ASSERT_FALSE(broken);
  // rfind with position 0 tests for a prefix and leaves the rest of the UUID parser's message
  // open.
  EXPECT_EQ(broken.error().display().rfind("json parse: UUID parsing failed: ", 0), 0u) << broken.error().display();
  EXPECT_TRUE(cap.contains(klog::Level::Warn, "text_snippets file could not be loaded and was set aside"));
  EXPECT_FALSE(fs::exists(path));

  auto store = LocalJsonSnippets::empty(path);
  TextSnippet t = snippet("mfg-gruss", "Mit freundlichen Grüßen\n\nDein Team");
  t.source = EntrySource::BulkImport;
  ASSERT_TRUE(store.add(t));
  const std::string text = read_file(path);
  // Pins the file format: keys in this order, four spaces before them, line breaks escaped as \n
  // and umlauts written unescaped.
  EXPECT_NE(text.find("    \"trigger\": \"mfg-gruss\",\n    \"replacement\": \"Mit freundlichen Grüßen\\n\\nDein Team\",\n"),
            std::string::npos)
      << text;
  auto again = LocalJsonSnippets::open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->snippets(), std::vector<TextSnippet>{t});
  ASSERT_TRUE(again->save());
  // Loading and saving without a change must reproduce the file byte for byte.
  EXPECT_EQ(read_file(path), text);
}

TEST(TextSnippetJson, KeysAndBridgeShape) {
  EXPECT_EQ(text_snippet_field("trigger"), TextSnippetField::Trigger);
  EXPECT_EQ(text_snippet_field("from"), std::nullopt);
  auto doc = sj::parse(R"({"id":"5f0c2b8e-9d1a-4c3b-8e7f-0123456789ab","trigger":"a","created_at":1,"updated_at":2})");
  // The document has a valid id and both times, so the absent replacement is the one thing to
  // complain about; enabled and hit_count are absent too but not required.
  auto missing = read_text_snippet(*doc);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `replacement`");
  auto arr = sj::parse("[1]");
  EXPECT_EQ(read_text_snippets(*arr).error().message, "invalid type: integer `1`, expected struct TextSnippet");

  TextSnippet t = snippet("abcd", "x", 4);
  t.created_at = 1;
  t.updated_at = 2;
  // The bridge form is compact, unlike the file, and carries neither scope nor source.
  EXPECT_EQ(kestavion_base::json::dump(write_text_snippet_dto(to_entry_dto(t))),
            R"({"id":")" + t.id.to_string() +
                R"(","trigger":"abcd","replacement":"x","case_sensitive":false,"word_boundary":true,"enabled":true,)"
                R"("hit_count":4,"created_at":1,"updated_at":2})");
}
