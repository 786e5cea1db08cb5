/*
 * Fixes the behaviour of the JSON parser and its error texts. Most tests send a text through
 * parse_ok and inspect the resulting Value tree: kind, decoded strings, member order and end
 * positions. The refusal tests call parse directly and compare messages. The last test feeds
 * parsed values into the helpers that word type and field errors, so the exact strings here are a
 * contract for code that shows them.
 */
#include "kestavion_base/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sj = kestavion_base::strict_json;

namespace {

sj::Value parse_ok(std::string_view text) {
  auto v = sj::parse(text);
  // A failed parse is reported without ending the test. The caller then gets a default Value
  // instead of a dereferenced empty result.
  EXPECT_TRUE(v.has_value()) << text << " -> " << (v ? "" : v.error().display());
  return v ? *v : sj::Value{};
}

}  // namespace

TEST(StrictJson, NumberKinds) {
  struct Case {
    const char* text;
    sj::Kind kind;
    std::string described;
  };
  // Integers keep their exact value up to 2^64-1 and down to -2^63; one step beyond, the number
  // becomes a double. That is why -9223372036854775809 is described as ...808.0: the nearest
  // double is -2^63. "-0" is a float because an integer cannot hold the sign. A value too small
  // for a double, such as 1e-400, becomes 0.0 and is accepted, unlike the too large 1e999 further
  // down.
  const Case cases[] = {
      {"0", sj::Kind::UInt, "integer `0`"},
      {"18446744073709551615", sj::Kind::UInt, "integer `18446744073709551615`"},
      {"18446744073709551616", sj::Kind::Float, "floating point `18446744073709551616.0`"},
      {"-1", sj::Kind::NegInt, "integer `-1`"},
      {"-9223372036854775808", sj::Kind::NegInt, "integer `-9223372036854775808`"},
      {"-9223372036854775809", sj::Kind::Float, "floating point `-9223372036854775808.0`"},
      {"-0", sj::Kind::Float, "floating point `-0.0`"},
      {"1.0", sj::Kind::Float, "floating point `1.0`"},
      {"1e3", sj::Kind::Float, "floating point `1000.0`"},
      {"0.25", sj::Kind::Float, "floating point `0.25`"},
      {"1e-400", sj::Kind::Float, "floating point `0.0`"},
      {"0.0000e-400", sj::Kind::Float, "floating point `0.0`"},
      {"1e21", sj::Kind::Float, "floating point `1e+21`"},
  };
  for (const auto& c : cases) {
    const auto v = parse_ok(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(sj::describe(v), c.described) << c.text;
  }
}

TEST(StrictJson, StringsAreDecoded) {
  const auto v = parse_ok(R"("a\"b\\c\/d\b\f\n\r\t\u00e4\ud83d\ude00ü")");
  EXPECT_EQ(v.as_string(), "a\"b\\c/d\b\f\n\r\tä\xF0\x9F\x98\x80ü");
}

TEST(StrictJson, ObjectsKeepEveryMemberInOrder) {
  const auto v = parse_ok(R"({"b": 1, "a": 2, "b": 3, "\u0061": 4})");
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.members().size(), 4u);
  EXPECT_EQ(v.members()[0].key, "b");
  EXPECT_EQ(v.members()[3].key, "a");  // escapes in keys are decoded
  // Duplicates are kept, so the caller chooses which one counts: "b" is 1 through find_first and 3
  // through find_last.
  EXPECT_EQ(v.find_first("b")->as_uint(), 1u);
  EXPECT_EQ(v.find_last("b")->as_uint(), 3u);
  EXPECT_EQ(v.find_first("zz"), nullptr);
}

TEST(StrictJson, PositionsNameLineAndColumn) {
  const auto v = parse_ok("[\n  true,\n  \"x\"\n]");
  // Positions count from 1 and end() names the value's last character: after two blanks, true
  // fills columns 3 to 6, and the closing quote of "x" is at column 5.
  EXPECT_EQ(v.items()[0].end(), (sj::Position{2, 6}));
  EXPECT_EQ(v.items()[1].end(), (sj::Position{3, 5}));
  EXPECT_EQ(sj::invalid_type(v.items()[0], "a string").display(),
            "invalid type: boolean `true`, expected a string at line 2 column 6");
}

TEST(StrictJson, RefusesMalformedInput) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Input that stops early is told apart from input that is wrong: "nul" could still become null
  // and reports EOF, while "nulx" cannot. The same holds for "-" against "1.".
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {"[] x", "trailing characters"},
      {"{} {}", "trailing characters"},
      {"\xEF\xBB\xBF[]", "expected value"},  // a byte-order mark is not white space
      {"[1,]", "trailing comma"},
      {"{\"a\":1,}", "trailing comma"},
      {"01", "invalid number"},
      {"1.", "invalid number"},
      {"-", "EOF while parsing a value"},
      {"[1 2]", "expected `,` or `]`"},
      {"{1:2}", "key must be a string"},
      {"{\"a\" 1}", "expected `:`"},
      {"\"a", "EOF while parsing a string"},
      {"\"\\x\"", "invalid escape"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"\xC3\x28\"", "invalid UTF-8"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8"},  // encoded surrogate
      {"nul", "EOF while parsing a value"},
      {"nulx", "expected ident"},
      {"1e999", "number out of range"},
      {"-12.5e400", "number out of range"},
  };
  for (const auto& c : cases) {
    auto v = sj::parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    // The bare message is compared, without the position that display() appends.
    EXPECT_EQ(v.error().message, c.message) << c.text;
  }
}

TEST(StrictJson, NestingDepthIsLimited) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The default limit is inclusive: 128 open brackets pass and the 129th is refused.
  EXPECT_TRUE(sj::parse(nested(128)).has_value());
  auto deep = sj::parse(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Far beyond the limit: refused without exhausting the stack.
  EXPECT_FALSE(sj::parse(nested(1'000'000)).has_value());
  // max_depth replaces the default, so a depth of 20, fine above, fails against 10.
  EXPECT_FALSE(sj::parse(nested(20), sj::ParseOptions{.max_depth = 10}).has_value());
}

TEST(StrictJson, MessageHelpers) {
  const auto v = parse_ok(R"({"k": "Team", "n": null, "m": {}, "s": []})");
  EXPECT_EQ(sj::unknown_variant(*v.find_first("k"), "`personal` or `team`").message,
            "unknown variant `Team`, expected `personal` or `team`");
  EXPECT_EQ(sj::invalid_type(*v.find_first("n"), "a boolean").message, "invalid type: null, expected a boolean");
  EXPECT_EQ(sj::describe(*v.find_first("m")), "map");
  EXPECT_EQ(sj::describe(*v.find_first("s")), "sequence");
  // The whole object ends at its closing brace, the 42nd character, so a missing field is reported
  // where the object closes.
  EXPECT_EQ(sj::missing_field("id", v.end()).display(), "missing field `id` at line 1 column 42");
  EXPECT_EQ(sj::duplicate_field("id", {2, 3}).display(), "duplicate field `id` at line 2 column 3");
  // A value of another format is no JSON kind and is named by its own description.
  const auto date = sj::Value::other("date `1979-05-27`", {4, 9});
  // Code that branches on the kind has to expect values for which all of these tests are false.
  EXPECT_FALSE(date.is_string() || date.is_object() || date.is_number() || date.is_null());
  EXPECT_EQ(sj::invalid_type(date, "a string").display(), "invalid type: date `1979-05-27`, expected a string at line 4 column 9");
}
