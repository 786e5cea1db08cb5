/*
 * Pins the JSON form of a dictionary entry: which texts are accepted, the message for each
 * refusal, and the exact text written back. Most cases build a text with record(), pass it through
 * the strict parser and read_dictionary_entry by way of read(), and then compare fields, the error
 * or the output of dictionary_file_text. The array reader, the field-name lookup and the two
 * compact object forms have their own cases, and the last test looks at newly generated UUIDs. The
 * tests share only constants and stateless helpers, so their order does not matter.
 */
#include "kestavion_dictionary/entry.hpp"
#include "kestavion_dictionary/local.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace kestavion_dictionary;
namespace sj = kestavion_base::strict_json;

namespace {

// Lower case with hyphens, because to_string() is compared with it directly.
constexpr const char* kId = "5f0c2b8e-9d1a-4c3b-8e7f-0123456789ab";

// A record with the five required keys and `extra` members appended.
std::string record(const std::string& extra = "") {
  // `extra` lands just before the closing brace, so it must bring its own leading comma. A
  // required key repeated there comes second and triggers the duplicate check.
  return std::string(R"({"id":")") + kId + R"(","from":"a","to":"b","created_at":1,"updated_at":2)" + extra + "}";
}

// Folds both failure stages into one string: a text that does not parse gives the parser's
// display(), a parsed text that is no valid entry gives the bare message.
std::expected<DictionaryEntry, std::string> read(const std::string& text) {
  auto doc = sj::parse(text);
  if (!doc) return std::unexpected(doc.error().display());
  auto e = read_dictionary_entry(*doc);
  if (!e) return std::unexpected(e.error().message);
  return *e;
}

// An accepted text turns into "<ok>", which equals no expected message. A case that is wrongly
// accepted then fails as a plain mismatch, and error() is not called on a result that holds a
// value.
std::string message(const std::string& text) {
  auto r = read(text);
  return r ? "<ok>" : r.error();
}

}  // namespace

TEST(DictionaryEntryJson, MinimalRecordTakesDefaultsAndWritesAllKeys) {
  auto e = read(record());
  ASSERT_TRUE(e) << e.error();
  EXPECT_FALSE(e->case_sensitive);
  EXPECT_TRUE(e->word_boundary);
  EXPECT_EQ(e->scope, Scope::personal());
  EXPECT_EQ(e->source, EntrySource::Manual);
  EXPECT_TRUE(e->enabled);
  EXPECT_EQ(e->hit_count, 0u);
  // Compared as a whole, so key order, the two-space indent and the absence of a final newline are
  // all fixed here. Optional keys are written even when they hold their defaults.
  EXPECT_EQ(dictionary_file_text({*e}),
            "[\n"
            "  {\n"
            "    \"id\": \"5f0c2b8e-9d1a-4c3b-8e7f-0123456789ab\",\n"
            "    \"from\": \"a\",\n"
            "    \"to\": \"b\",\n"
            "    \"case_sensitive\": false,\n"
            "    \"word_boundary\": true,\n"
            "    \"scope\": {\n"
            "      \"kind\": \"personal\"\n"
            "    },\n"
            "    \"source\": \"manual\",\n"
            "    \"enabled\": true,\n"
            "    \"created_at\": 1,\n"
            "    \"updated_at\": 2,\n"
            "    \"hit_count\": 0\n"
            "  }\n"
            "]");
  // An empty list stays on one line, without the line breaks of a filled one.
  EXPECT_EQ(dictionary_file_text({}), "[]");
}

TEST(DictionaryEntryJson, RefusalsAndTheirMessages) {
  struct Case {
    std::string text;
    // Compared in full, so quotes and backticks count too.
    std::string message;
  };
  // Keys match by exact case: `ID` is skipped as unknown, so `id` is missing. A repeated known key
  // is refused even if both values agree, and before its value is judged: the second `from` holds
  // a number but reports the duplicate. hit_count takes plain integers from 0 to
  // 18446744073709551615; one more is read as floating point, as are 1.0, 1e3 and -0. {"id":1}
  // fails on its bad value although other required keys are missing as well.
  const Case cases[] = {
      {R"({"ID":"x","from":"a","to":"b","created_at":1,"updated_at":2})", "missing field `id`"},
      {R"({"id":")" + std::string(kId) + R"(","to":"b","created_at":1,"updated_at":2})", "missing field `from`"},
      {R"({"id":")" + std::string(kId) + R"(","from":"a","to":"b","updated_at":2})", "missing field `created_at`"},
      {record(R"(,"enabled":false,"enabled":false)"), "duplicate field `enabled`"},
      {record(R"(,"id":")" + std::string(kId) + "\""), "duplicate field `id`"},
      {record(R"(,"enabled":null)"), "invalid type: null, expected a boolean"},
      {record(R"(,"source":null)"), "expected value"},
      {record(R"(,"source":1)"), "expected value"},
      {record(R"(,"source":"Manual")"), "unknown variant `Manual`, expected one of `manual`, `bulk_import`, `auto_learned`"},
      {record(R"(,"hit_count":1.0)"), "invalid type: floating point `1.0`, expected u64"},
      {record(R"(,"hit_count":1e3)"), "invalid type: floating point `1000.0`, expected u64"},
      {record(R"(,"hit_count":-1)"), "invalid value: integer `-1`, expected u64"},
      {record(R"(,"hit_count":-0)"), "invalid type: floating point `-0.0`, expected u64"},
      {record(R"(,"hit_count":18446744073709551616)"),
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {record(R"(,"hit_count":"12")"), "invalid type: string \"12\", expected u64"},
      {record(R"(,"hit_count":null)"), "invalid type: null, expected u64"},
      {record(R"(,"from":1)"), "duplicate field `from`"},
      {R"({"id":1})", "invalid type: integer `1`, expected a formatted UUID string"},
      {R"({"id":"nope"})", "UUID parsing failed: invalid length: expected length 32, 36, 38 or 45, found 4"},
      {record(R"(,"scope":"personal")"), "invalid type: string \"personal\", expected internally tagged enum Scope"},
      {record(R"(,"scope":{"kind":"Personal"})"), "unknown variant `Personal`, expected `personal` or `team`"},
      {record(R"(,"scope":{"kind":1})"), "invalid type: integer `1`, expected variant identifier"},
      {record(R"(,"scope":{"kind":"team"})"), "missing field `team_id`"},
      {record(R"(,"scope":{})"), "missing field `kind`"},
      {record(R"(,"scope":{"kind":"team","kind":"team"})"), "duplicate field `kind`"},
      {record(R"(,"scope":{"kind":"team","team_id":")" + std::string(kId) + R"(","team_id":")" +
              std::string(kId) + "\"}"),
       "duplicate field `team_id`"},
      {"[]", "invalid type: sequence, expected struct DictionaryEntry"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the streamed text tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(message(c.text), c.message) << c.text;
  // A text field of the wrong type names its expectation.
  EXPECT_EQ(message(R"({"from":true})"), "invalid type: boolean `true`, expected a string");
}

TEST(DictionaryEntryJson, AcceptedShapes) {
  // Unknown keys (repeated too) are skipped and gone after writing.
  auto e = read(record(R"(,"note":1,"note":{"x":[1,2]})"));
  ASSERT_TRUE(e) << e.error();
  // No key or value of the minimal record contains "note", so a bare search is enough.
  EXPECT_EQ(dictionary_file_text({*e}).find("note"), std::string::npos);

  // Every UUID spelling reads and is written back in the canonical form.
  for (const char* id : {"5F0C2B8E-9D1A-4C3B-8E7F-0123456789AB", "5f0c2b8e9d1a4c3b8e7f0123456789ab",
                         "{5f0c2b8e-9d1a-4c3b-8e7f-0123456789ab}", "urn:uuid:5f0c2b8e-9d1a-4c3b-8e7f-0123456789ab"}) {
    // Empty texts and zero times are accepted; the reader asks only that the keys are present and
    // of the right type.
    auto r = read(std::string(R"({"id":")") + id + R"(","from":"","to":"","created_at":0,"updated_at":0})");
    ASSERT_TRUE(r) << id << ": " << r.error();
    EXPECT_EQ(r->id.to_string(), kId);
  }
  // The nil UUID is a valid id.
  EXPECT_TRUE(read(R"({"id":"00000000000000000000000000000000","from":"","to":"","created_at":0,"updated_at":0})"));
  // The length is right, 32 digits and 4 hyphens, but the groups are 8-5-3-4-12, so the hyphen
  // positions alone cause the refusal.
  EXPECT_FALSE(read(R"({"id":"5f0c2b8e-9d1a4-c3b-8e7f-0123456789ab","from":"","to":"","created_at":0,"updated_at":0})"));

  // Scope: kind after team_id; a personal scope drops its team_id.
  auto team = read(record(std::string(R"(,"scope":{"team_id":")") + kId + R"(","kind":"team","x":1})"));
  // The team_id has to be kept until the kind is known, and the unknown `x` is skipped inside the
  // scope as well.
  ASSERT_TRUE(team) << team.error();
  EXPECT_EQ(team->scope, Scope::team(*Uuid::parse(kId)));
  // Written with the kind first, whatever the order was on reading.
  EXPECT_NE(dictionary_file_text({*team}).find("\"scope\": {\n      \"kind\": \"team\",\n      \"team_id\": \"5f0c"),
            std::string::npos);
  auto personal = read(record(std::string(R"(,"scope":{"kind":"personal","team_id":")") + kId + "\"}"));
  ASSERT_TRUE(personal);
  EXPECT_EQ(personal->scope, Scope::personal());

  // This count is 2^64 - 1, the largest that fits; it must not pass through a double, which cannot
  // hold it exactly.
  auto sourced = read(record(R"(,"source":"auto_learned","hit_count":18446744073709551615)"));
  ASSERT_TRUE(sourced);
  EXPECT_EQ(sourced->source, EntrySource::AutoLearned);
  EXPECT_EQ(sourced->hit_count, 18446744073709551615ull);
  EXPECT_NE(dictionary_file_text({*sourced}).find("\"source\": \"auto_learned\""), std::string::npos);
}

TEST(DictionaryEntryJson, TextsRoundTripWithTheirEscapes) {
  DictionaryEntry e;
  e.id = *Uuid::parse(kId);
  // The slash and the space after the hex escapes also end them: a hex digit there would be taken
  // into the escape.
  e.from = "Sag \"Hallo\"\\ \n\t\x01/\x7f Grüße";
  // The bytes of U+2028, a line separator that JSON allows unescaped inside strings.
  e.to = "\xE2\x80\xA8 ok";
  const std::string text = dictionary_file_text({e});
  // Quote, backslash and the control characters below 0x20 are escaped, with short forms for \n
  // and \t. The slash, 0x7f and the umlauts go out as they are. The "\x7f" stands in an ordinary
  // literal because a raw one would keep the backslash.
  EXPECT_NE(text.find(R"("from": "Sag \"Hallo\"\\ \n\t\u0001/)" "\x7f" R"( Grüße")"), std::string::npos) << text;
  auto doc = sj::parse(text);
  ASSERT_TRUE(doc);
  auto back = read_dictionary_entries(*doc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(0), e);
}

TEST(DictionaryEntryJson, ArraysFailAsAWhole) {
  // The first record is valid, so the failure shows that no partial list is returned.
  auto doc = sj::parse("[" + record() + "," + record(R"(,"enabled":1)") + "]");
  ASSERT_TRUE(doc);
  auto r = read_dictionary_entries(*doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: integer `1`, expected a boolean");
  auto obj = sj::parse("{}");
  EXPECT_EQ(read_dictionary_entries(*obj).error().message, "invalid type: map, expected a sequence");
}

TEST(DictionaryEntryJson, FieldMapAndBridgeShape) {
  EXPECT_EQ(dictionary_entry_field("hit_count"), DictionaryEntryField::HitCount);
  // The lookup is case-sensitive, and a name it does not know gives nullopt instead of some
  // default field.
  EXPECT_EQ(dictionary_entry_field("Id"), std::nullopt);
  EXPECT_EQ(dictionary_entry_field("trigger"), std::nullopt);

  DictionaryEntry e;
  e.id = *Uuid::parse(kId);
  e.from = "f";
  e.to = "t";
  // Scope and source are set away from their defaults to show the difference between the two forms
  // below: the DTO leaves both out, the record carries them.
  e.scope = Scope::team(e.id);
  e.source = EntrySource::AutoLearned;
  e.created_at = 3;
  e.updated_at = 4;
  e.hit_count = 5;
  // Key order is part of the comparison: here hit_count comes before the two times, in the record
  // form it comes last.
  EXPECT_EQ(kestavion_base::json::dump(write_dictionary_entry_dto(to_entry_dto(e))),
            R"({"id":"5f0c2b8e-9d1a-4c3b-8e7f-0123456789ab","from":"f","to":"t","case_sensitive":false,)"
            R"("word_boundary":true,"enabled":true,"hit_count":5,"created_at":3,"updated_at":4})");
  // The compact record form for the sync payload.
  EXPECT_EQ(kestavion_base::json::dump(write_dictionary_entry(e)),
            R"({"id":"5f0c2b8e-9d1a-4c3b-8e7f-0123456789ab","from":"f","to":"t","case_sensitive":false,)"
            R"("word_boundary":true,"scope":{"kind":"team","team_id":"5f0c2b8e-9d1a-4c3b-8e7f-0123456789ab"},)"
            R"("source":"auto_learned","enabled":true,"created_at":3,"updated_at":4,"hit_count":5})");
}

TEST(Uuid, NewV4IsRandomVersion4) {
  const Uuid a = Uuid::new_v4();
  const Uuid b = Uuid::new_v4();
  EXPECT_NE(a, b);
  const std::string s = a.to_string();
  ASSERT_EQ(s.size(), 36u);
  // Hyphens sit at 8, 13, 18 and 23, so index 14 is the version digit and index 19 holds the
  // variant. Its top two bits are 10, which leaves 8, 9, a or b.
  EXPECT_EQ(s[14], '4');
  EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
  EXPECT_EQ(Uuid::parse(s), a);
}
