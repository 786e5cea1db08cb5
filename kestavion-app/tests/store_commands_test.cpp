// The dictionary and snippet commands on the shared stores: DTOs, trimming and refusals, ids,
// untouched hit counts, save failures and exactly one auto-push notification per change.
#include "app_fixture.hpp"

#include <regex>

using namespace app_test;
using kestavion_dictionary::LocalJsonDictionary;
using kestavion_snippets::LocalJsonSnippets;

namespace {

constexpr const char* kTeamId = "00000000-0000-4000-8000-0000000000aa";
// These have the version 4 form that the pattern in without_id matches, so an answer holding them
// must be compared without that helper.
constexpr const char* kId1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kId2 = "22222222-2222-4222-8222-222222222222";
constexpr const char* kId3 = "33333333-3333-4333-8333-333333333333";

// A stored record in file form.
std::string record(const char* id, const char* a_key, const char* a, const char* b_key, const char* b,
                   bool enabled = true, const char* scope = R"({"kind":"personal"})", int hits = 0) {
  // Doubled braces are fmt's escape for single ones. The values go in unescaped, so callers must
  // pass text that is valid inside a JSON string. case_sensitive and word_boundary are left out on
  // purpose of the form: a loaded record then shows the defaults false and true. The small times 5
  // and 6 make a later update easy to tell.
  return fmt::format(R"({{"id":"{}","{}":"{}","{}":"{}","enabled":{},"scope":{},"created_at":5,"updated_at":6,"hit_count":{}}})",
                     id, a_key, a, b_key, b, enabled, scope, hits);
}

// The answer with the random id replaced by "<id>".
std::string without_id(const std::string& s) {
  // The pattern accepts only lowercase version 4 ids with the matching variant digit. An id of
  // another form stays in the text and fails the comparison, so the helper also checks the form.
  return std::regex_replace(s, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"), "<id>");
}

class StoreCommands : public AppFixture {
 protected:
  // Writing the file is not enough: the commands work on the store held in the state, so it is
  // replaced by one opened from the new file. A file that does not load fails the test at value().
  void seed_dictionary(const std::vector<std::string>& records) {
    write("dictionary.json", "[" + fmt::format("{}", fmt::join(records, ",")) + "]");
    state->dictionary.set(LocalJsonDictionary::open(file("dictionary.json")).value());
  }
  void seed_snippets(const std::vector<std::string>& records) {
    write("text_snippets.json", "[" + fmt::format("{}", fmt::join(records, ",")) + "]");
    state->snippets.set(LocalJsonSnippets::open(file("text_snippets.json")).value());
  }
  // Saves fail: a folder stands where the store writes its temporary file.
  void block_saves(const char* name) { std::filesystem::create_directories(dir / (std::string(name) + ".tmp")); }
};

}  // namespace

TEST_F(StoreCommands, AddDictionaryEntryTrimsStoresAndAnswersTheDto) {
  // The answer is compared as text, so the order of the fields counts too. The times need no
  // placeholder because the expected value is a fixed one.
  EXPECT_EQ(without_id(answer("add_dictionary_entry", {{"from", "  kestavion \n"}, {"to", "\tKestavion "}})),
            R"({"id":"<id>","from":"kestavion","to":"Kestavion","case_sensitive":false,"word_boundary":true,)"
            R"("enabled":true,"hit_count":0,"created_at":1700000000000,"updated_at":1700000000000})");
  // Draining returns the notifications since the last drain, so each count covers only the calls
  // in between: one here, two after the next two adds.
  EXPECT_EQ(drain(dictionary_pushes), 1);
  const auto added = answer("add_dictionary_entry", {{"from", "kv"}, {"to", "KV"}, {"caseSensitive", true}, {"wordBoundary", false}});
  EXPECT_NE(added.find(R"("case_sensitive":true,"word_boundary":false)"), std::string::npos) << added;
  // The same pair again is a second record with its own id.
  const auto again = answer("add_dictionary_entry", {{"from", "kv"}, {"to", "KV"}, {"caseSensitive", nullptr}});
  // The opening {"id":" takes 7 characters and the id 36, so the first 48 hold the id and 5 fixed
  // characters. A difference can only come from the id.
  EXPECT_NE(again.substr(0, 48), added.substr(0, 48));
  EXPECT_EQ(drain(dictionary_pushes), 2);

  // Opened anew from disk, so the checks below see what was saved and not what the running store
  // remembers.
  const auto stored = LocalJsonDictionary::open(file("dictionary.json")).value();
  ASSERT_EQ(stored.entries().size(), 3u);
  EXPECT_EQ(stored.entries()[0].from, "kestavion");
  EXPECT_TRUE(stored.entries()[0].scope.is_personal());
  // The third add left wordBoundary out and gets the default true, not the false of the equal pair
  // before it.
  EXPECT_EQ(stored.entries()[2].word_boundary, true);
  EXPECT_EQ(drain(snippets_pushes), 0);
}

// Refused calls never touch the store or the file and announce nothing.
TEST_F(StoreCommands, RefusalsLeaveTheStoreAlone) {
  seed_dictionary({record(kId1, "from", "alt", "to", "Alt")});
  seed_snippets({record(kId2, "trigger", "mfg gruss", "replacement", "Mit freundlichen Grüßen")});
  // Taken after seeding, so the comparison at the end covers only what the refused calls did.
  const std::string dict_before = read("dictionary.json");
  const std::string snip_before = read("text_snippets.json");
  struct Case {
    const char* command;
    json args;
    std::string expected;
  };
  // Some rows fix an order or a limit. With both fields empty the first one is named. U+00A0 and
  // U+2003 count as white space. "{nope}" is reported with length 6, braces included, and the bad
  // "g" at 36, counted from 1. "abc" is one character short of the minimum of 4, and "MFG Gruss"
  // collides with "mfg gruss" because letter case is ignored. Empty fields get a bare message,
  // while refusals from the store carry a prefix such as "snippets add:".
  const Case cases[] = {
      {"add_dictionary_entry", {{"from", "  "}, {"to", "x"}}, "Feld „diktiert als\" darf nicht leer sein."},
      {"add_dictionary_entry", {{"from", ""}, {"to", ""}}, "Feld „diktiert als\" darf nicht leer sein."},
      {"add_dictionary_entry", {{"from", "x"}, {"to", "\u00a0\u2003"}}, "Feld „ersetzen mit\" darf nicht leer sein."},
      {"update_dictionary_entry", {{"id", kId1}, {"from", ""}}, "Feld „diktiert als\" darf nicht leer sein."},
      {"update_dictionary_entry", {{"id", "nope"}}, "ungueltige UUID: invalid length: expected length 32, 36, 38 or 45, found 4"},
      {"remove_dictionary_entry", {{"id", "11111111-1111-4111-8111-11111111111g"}},
       "ungueltige UUID: invalid character: expected [0-9a-fA-F-], found `g` at 36"},
      {"remove_dictionary_entry", {{"id", kId3}}, std::string("dictionary remove: entry not found: ") + kId3},
      {"update_dictionary_entry", {{"id", kId3}, {"enabled", false}}, std::string("dictionary update: entry not found: ") + kId3},
      {"add_text_snippet", {{"trigger", " "}, {"replacement", " "}}, "Feld „Trigger\" darf nicht leer sein."},
      {"add_text_snippet", {{"trigger", "abcd"}, {"replacement", " \n\t"}}, "Feld „Ersetzen mit\" darf nicht leer sein."},
      {"add_text_snippet", {{"trigger", "abc"}, {"replacement", "x"}},
       "snippets add: invalid snippet: Trigger ist zu kurz (mindestens 4 Zeichen)"},
      {"add_text_snippet", {{"trigger", "MFG Gruss"}, {"replacement", "x"}},
       "snippets add: invalid snippet: Ein Eintrag mit diesem Trigger existiert bereits"},
      {"update_text_snippet", {{"id", "{nope}"}}, "ungueltige UUID: invalid length: expected length 32, 36, 38 or 45, found 6"},
      {"update_text_snippet", {{"id", kId2}, {"replacement", "   "}}, "Feld „Ersetzen mit\" darf nicht leer sein."},
      {"remove_text_snippet", {{"id", kId1}}, std::string("snippets remove: entry not found: ") + kId1},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.command, c.args), "ERR:" + c.expected) << c.command << " " << c.args.dump();
  EXPECT_EQ(read("dictionary.json"), dict_before);
  EXPECT_EQ(read("text_snippets.json"), snip_before);
  EXPECT_EQ(drain(dictionary_pushes), 0);
  EXPECT_EQ(drain(snippets_pushes), 0);
  // The file checks say nothing about memory, so the list is asked as well: the seeded entry must
  // still be there unchanged.
  EXPECT_NE(answer("list_dictionary").find(R"("from":"alt","to":"Alt")"), std::string::npos);
}

TEST_F(StoreCommands, UpdatePatchesOnlyWhatIsGivenAndKeepsHitCounts) {
  // Seeded with 7 hits, since a count of 0 could not show whether an update resets it.
  seed_dictionary({record(kId1, "from", "alt", "to", "Alt", true, R"({"kind":"personal"})", 7)});
  // A null field means "not given" and keeps the old value, whereas an empty "from" is refused.
  EXPECT_EQ(answer("update_dictionary_entry", {{"id", kId1}, {"enabled", false}, {"from", nullptr}}), "null");
  EXPECT_EQ(drain(dictionary_pushes), 1);
  // The lambda returns the entry by value, so the checks work on a copy and hold no reference into
  // the shared store.
  auto e = state->dictionary.read([](const LocalJsonDictionary& d) { return d.entries().at(0); });
  EXPECT_EQ(e.from, "alt");
  EXPECT_EQ(e.to, "Alt");
  EXPECT_FALSE(e.enabled);
  EXPECT_EQ(e.hit_count, 7u);
  EXPECT_GT(e.updated_at, 6u);

  // Ids in every accepted form, digits in either case.
  EXPECT_EQ(answer("update_dictionary_entry", {{"id", "{11111111-1111-4111-8111-111111111111}"}, {"to", " Neu "}}), "null");
  EXPECT_EQ(answer("update_dictionary_entry", {{"id", "urn:uuid:11111111-1111-4111-8111-111111111111"}, {"caseSensitive", true}}), "null");
  EXPECT_EQ(answer("update_dictionary_entry", {{"id", "11111111111141118111111111111111"}, {"wordBoundary", false}}), "null");
  // Three calls, each changing a different field, give three notifications. The checks on the
  // reopened file then show that no call undid the one before it.
  EXPECT_EQ(drain(dictionary_pushes), 3);
  e = LocalJsonDictionary::open(file("dictionary.json")).value().entries().at(0);
  EXPECT_EQ(e.to, "Neu");
  EXPECT_TRUE(e.case_sensitive);
  EXPECT_FALSE(e.word_boundary);
  EXPECT_EQ(e.hit_count, 7u);

  EXPECT_EQ(answer("remove_dictionary_entry", {{"id", "11111111-1111-4111-8111-111111111111"}}), "null");
  EXPECT_EQ(drain(dictionary_pushes), 1);
  EXPECT_EQ(answer("list_dictionary"), "[]");
}

TEST_F(StoreCommands, ListsShowThePersonalScopeInFileOrderDisabledIncluded) {
  const std::string team = fmt::format(R"({{"kind":"team","team_id":"{}"}})", kTeamId);
  // The ids run 2, 3, 1 and the words b, t, a, so neither sorting gives the expected answer of
  // kId2 before kId1; only file order with the team entry dropped does.
  seed_dictionary({record(kId2, "from", "b", "to", "B", false), record(kId3, "from", "t", "to", "T", true, team.c_str()),
                   record(kId1, "from", "a", "to", "A")});
  EXPECT_EQ(answer("list_dictionary"),
            fmt::format(R"([{{"id":"{}","from":"b","to":"B","case_sensitive":false,"word_boundary":true,"enabled":false,)"
                        R"("hit_count":0,"created_at":5,"updated_at":6}},{{"id":"{}","from":"a","to":"A",)"
                        R"("case_sensitive":false,"word_boundary":true,"enabled":true,"hit_count":0,"created_at":5,"updated_at":6}}])",
                        kId2, kId1));
  EXPECT_EQ(answer("list_text_snippets"), "[]");
  EXPECT_EQ(drain(dictionary_pushes), 0);
}

TEST_F(StoreCommands, SnippetReplacementKeepsItsLeadingWhiteSpace) {
  // The trigger is trimmed at both ends, no-break space included, but the replacement only at its
  // end, so a snippet may begin with a line break or an indent.
  EXPECT_EQ(without_id(answer("add_text_snippet", {{"trigger", " \u00a0mfg gruss\t"}, {"replacement", "\n  Mit freundlichen Grüßen \n"}})),
            R"({"id":"<id>","trigger":"mfg gruss","replacement":"\n  Mit freundlichen Grüßen","case_sensitive":false,)"
            R"("word_boundary":true,"enabled":true,"hit_count":0,"created_at":1700000000000,"updated_at":1700000000000})");
  EXPECT_EQ(drain(snippets_pushes), 1);
  // The id is random, so it is read back from the store for the calls below.
  const auto id = state->snippets.read([](const LocalJsonSnippets& s) { return s.snippets().at(0).id.to_string(); });
  EXPECT_EQ(answer("update_text_snippet", {{"id", id}, {"replacement", " Gruß\t"}}), "null");
  EXPECT_EQ(answer("update_text_snippet", {{"id", id}, {"trigger", "ab"}}),
            "ERR:snippets update: invalid snippet: Trigger ist zu kurz (mindestens 4 Zeichen)");
  // Two updates were sent but only the first succeeded, hence one notification.
  EXPECT_EQ(drain(snippets_pushes), 1);
  const auto stored = LocalJsonSnippets::open(file("text_snippets.json")).value();
  EXPECT_EQ(stored.snippets().at(0).replacement, " Gruß");
  // The refused update to "ab" left the old trigger in place.
  EXPECT_EQ(stored.snippets().at(0).trigger, "mfg gruss");
  EXPECT_EQ(answer("remove_text_snippet", {{"id", id}}), "null");
  EXPECT_EQ(drain(snippets_pushes), 1);
  EXPECT_EQ(drain(dictionary_pushes), 0);
}

// A save that fails is reported with the store's text; the record stays in memory and nothing is
// announced.
TEST_F(StoreCommands, FailedSaveIsReportedAndNotAnnounced) {
  block_saves("dictionary.json");
  const auto r = answer("add_dictionary_entry", {{"from", "alt"}, {"to", "Alt"}});
  // Only the start is compared, because the rest is the error detail of the failed write.
  EXPECT_EQ(r.rfind("ERR:dictionary add: io: ", 0), 0u) << r;
  EXPECT_EQ(drain(dictionary_pushes), 0);
  EXPECT_NE(answer("list_dictionary").find("\"from\":\"alt\""), std::string::npos);
  // The write stops at the temporary file, so nothing appears under the real name.
  EXPECT_FALSE(std::filesystem::exists(file("dictionary.json")));

  // The snippet store fails in the same way, through its own blocked temporary name.
  block_saves("text_snippets.json");
  const auto s = answer("add_text_snippet", {{"trigger", "abcd"}, {"replacement", "x"}});
  EXPECT_EQ(s.rfind("ERR:snippets add: io: ", 0), 0u) << s;
  EXPECT_EQ(drain(snippets_pushes), 0);
}
