#pragma once
// A strict JSON reader for stored and received records, shared by the persona, dictionary,
// snippet and sync readers.
//
// `parse` turns a whole text into a tree that keeps every object member in document order,
// duplicates included (the record readers decide what a repeated key means), distinguishes
// unsigned integers, negative integers and floating-point numbers the way the record formats need,
// and remembers where each value ended so that errors can name a line and column. It refuses
// anything after the value except JSON white space, invalid UTF-8, bad escapes and lone
// surrogates, and nesting deeper than a limit.
//
//   auto doc = kestavion_base::strict_json::parse(text);
//   if (!doc) return doc.error().display();  // "trailing characters at line 3 column 2"
//   for (const auto& m : doc->members()) ...
//
// The record readers build their messages with the helpers at the end:
//   invalid_type(v, "a boolean")  -> "invalid type: null, expected a boolean" at v's position
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_base::strict_json {

// 1-based line and column of the character the reader stood on (columns count bytes).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;

  bool operator==(const Position&) const = default;
};

struct Error {
  std::string message;
  Position position;

  // "<message> at line <line> column <column>"
  std::string display() const;
};

// `Other` never comes from `parse`: it stands for a value of another format that no JSON kind
// matches (a TOML date, for example), so that every record reader refuses it with its type message.
enum class Kind { Null, Bool, UInt, NegInt, Float, String, Array, Object, Other };

class Value;

class Value {
 public:
  struct ObjectMember;

  Value() = default;
  static Value null(Position end = {});
  static Value boolean(bool b, Position end = {});
  static Value uint(std::uint64_t u, Position end = {});
  static Value negint(std::int64_t i, Position end = {});
  static Value floating(double d, Position end = {});
  static Value string(std::string s, Position end = {});
  static Value array(std::vector<Value> items, Position end = {});
  static Value object(std::vector<ObjectMember> members, Position end = {});
  // A value of kind Other, named in messages by `description` ("date `1979-05-27`").
  static Value other(std::string description, Position end = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }
  // UInt, NegInt or Float.
  bool is_number() const { return kind_ == Kind::UInt || kind_ == Kind::NegInt || kind_ == Kind::Float; }

  bool as_bool() const { return bool_; }
  std::uint64_t as_uint() const { return uint_; }
  std::int64_t as_negint() const { return int_; }
  double as_float() const { return float_; }
  // Any number as a double.
  double as_double() const;
  const std::string& as_string() const { return string_; }
  // How a value of kind Other is named in messages.
  const std::string& other_description() const { return string_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<ObjectMember>& members() const { return members_; }

  // First and last member with this key, or nullptr.
  const Value* find_first(std::string_view key) const;
  const Value* find_last(std::string_view key) const;

  // Where the reader stood after this value (for a container: after its closing bracket).
  Position end() const { return end_; }

 private:
  Value(Kind kind, Position end) : kind_(kind), end_(end) {}

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::uint64_t uint_ = 0;
  std::int64_t int_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<Value> items_;
  std::vector<ObjectMember> members_;
  Position end_;
};

struct Value::ObjectMember {
  std::string key;   // escapes decoded
  Position key_end;  // position after the key's closing quote
  Value value;
};

struct ParseOptions {
  // Arrays and objects nested deeper than this are refused ("recursion limit exceeded").
  std::size_t max_depth = 128;
};

std::expected<Value, Error> parse(std::string_view text, ParseOptions options = {});

// ---- Message helpers for record readers ----------------------------------------------------

// How a found value is named in messages: "null", "boolean `true`", "integer `5`",
// "integer `-1`", "floating point `1.0`", "string \"x\"", "map", "sequence", and for Other its
// own description.
std::string describe(const Value& value);

// "invalid type: <describe(value)>, expected <expected>" at the value's end.
Error invalid_type(const Value& value, std::string_view expected);
// "invalid value: <describe(value)>, expected <expected>" at the value's end.
Error invalid_value(const Value& value, std::string_view expected);
// "missing field `<name>`" at `where`.
Error missing_field(std::string_view name, Position where);
// "duplicate field `<name>`" at `where`.
Error duplicate_field(std::string_view name, Position where);
// "unknown variant `<found>`, expected <expected>" at the value's end.
Error unknown_variant(const Value& value, std::string_view expected);

// A floating-point number as messages show it: shortest round-trip form, ".0" added to
// integral values ("1.0", "1000.0", "0.5").
std::string format_float(double d);

}  // namespace kestavion_base::strict_json
