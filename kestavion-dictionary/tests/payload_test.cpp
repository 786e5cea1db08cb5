/*
 * Pins the JSON text of the dictionary vault payload: what the writer produces byte for byte, and
 * which documents the reader accepts or refuses. The first test writes a payload, compares the
 * text and reads it back to an equal record. The second feeds hand-written documents to the reader
 * and compares version and record count, or the exact error message, with two tables.
 */
#include "kestavion_dictionary/payload.hpp"

#include <gtest/gtest.h>

using namespace kestavion_dictionary;

namespace {

// Id and times are constants because the expected JSON quotes them. The two times differ by 500,
// so swapping them in the output would fail the comparison.
DictionaryEntry entry(std::string from, std::string to) {
  DictionaryEntry e;
  e.id = *Uuid::parse("5f0c2a1e-8b3d-4c7a-9e21-0a1b2c3d4e5f");
  e.from = std::move(from);
  e.to = std::move(to);
  e.created_at = 1700000000000;
  e.updated_at = 1700000000500;
  return e;
}

// Holds just the keys a record cannot do without. The tests cut off its closing brace with substr
// to append one more key.
constexpr const char* kRecord =
    R"({"id":"5f0c2a1e-8b3d-4c7a-9e21-0a1b2c3d4e5f","from":"a","to":"b","created_at":1,"updated_at":2})";

}  // namespace

TEST(VaultPayload, WritesCompactDocumentInKeyOrder) {
  EXPECT_EQ(write_dictionary_vault_payload({}), R"({"schema_version":1,"entries":[]})");

  // The quote and the line break must come out escaped, while the umlauts stay plain UTF-8.
  auto team = entry("Qu\"ote\nZeile", "Übergröße");
  team.scope = Scope::team(*Uuid::parse("00000000-0000-4000-8000-000000000001"));
  team.source = EntrySource::AutoLearned;
  team.enabled = false;
  team.hit_count = 7;
  const auto text = write_dictionary_vault_payload({team});
  EXPECT_EQ(text,
            R"({"schema_version":1,"entries":[{"id":"5f0c2a1e-8b3d-4c7a-9e21-0a1b2c3d4e5f","from":"Qu\"ote\nZeile",)"
            R"("to":"Übergröße","case_sensitive":false,"word_boundary":true,"scope":{"kind":"team",)"
            R"("team_id":"00000000-0000-4000-8000-000000000001"},"source":"auto_learned","enabled":false,)"
            R"("created_at":1700000000000,"updated_at":1700000000500,"hit_count":7}]})");
  auto back = read_dictionary_vault_payload(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->schema_version, 1u);
  ASSERT_EQ(back->records.size(), 1u);
  EXPECT_EQ(back->records[0], team);
}

TEST(VaultPayload, LenientReadingTable) {
  const std::string rec = kRecord;
  struct Case {
    std::string text;
    std::uint32_t version;
    std::size_t count;
  };
  // In the array form position stands in for the key names: the version comes first, then the list
  // of records.
  const Case accepted[] = {
      {R"({"entries":[]})", 1, 0},                                      // version missing: 1
      {R"({"entries":[],"schema_version":7})", 7, 0},                   // any order, any version
      {R"({"schema_version":0,"x":{"y":[1]},"entries":[)" + rec + "]}", 0, 1},  // unknown keys skipped
      {"[2,[" + rec + "]]", 2, 1},                                      // array form
      {" \n{\"entries\":[" + rec.substr(0, rec.size() - 1) + R"(,"extra":true}]} )" "\n", 1, 1},
  };
  for (const auto& c : accepted) {
    auto r = read_dictionary_vault_payload(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().display();
    EXPECT_EQ(r->schema_version, c.version) << c.text;
    ASSERT_EQ(r->records.size(), c.count) << c.text;
    // Rows with count 0 have no records[0] to look at. kRecord names neither hit_count nor scope,
    // so 0 and personal are what reading fills in.
    if (c.count) {
      EXPECT_EQ(r->records[0].hit_count, 0u);
      EXPECT_TRUE(r->records[0].scope.is_personal());
    }
  }

  // Columns are part of the contract. A missing field is reported at the closing brace, character
  // 20 in the second row; a duplicate at the end of the repeated key, character 23.
  const std::pair<std::string, std::string> refused[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"schema_version":1})", "missing field `entries` at line 1 column 20"},
      {R"({"schema_version":1,"snippets":[]})", "missing field `entries` at line 1 column 34"},
      {R"({"entries":[],"entries":[]})", "duplicate field `entries` at line 1 column 23"},
      {R"({"schema_version":-1,"entries":[]})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"schema_version":4294967296,"entries":[]})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"entries":[]} {})", "trailing characters at line 1 column 16"},
      {R"({"entries":[{"id":"5f0c2a1e-8b3d-4c7a-9e21-0a1b2c3d4e5f","from":"a","to":"b","created_at":1}]})",
       "missing field `updated_at` at line 1 column 92"},
      {"{\"entries\":[" + rec.substr(0, rec.size() - 1) + R"(,"source":"imported"}]})",
       "unknown variant `imported`, expected one of `manual`, `bulk_import`, `auto_learned` at line 1 column 126"},
      {R"([1])", "invalid length 1, expected struct DictionaryVaultPayload with 2 elements at line 1 column 3"},
  };
  for (const auto& [text, message] : refused) {
    auto r = read_dictionary_vault_payload(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), message) << text;
  }
}
