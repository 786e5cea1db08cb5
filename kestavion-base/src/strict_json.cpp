/*
 * Parses JSON text strictly into a tree of values and builds error texts that name a place in the
 * input. One parser walks the text once by recursive descent; the first error stops it and travels
 * up through std::expected. Each parsed value carries the position where it ended, so that later
 * checks on its type or content can report that place through the error builders at the end.
 * Objects keep their members in source order, duplicates included, and leave it to the reader
 * whether the first or the last one counts.
 */
#include "kestavion_base/strict_json.hpp"

#include "kestavion_base/utf.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace kestavion_base::strict_json {

std::string Error::display() const {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

Value Value::null(Position end) { return Value(Kind::Null, end); }

Value Value::boolean(bool b, Position end) {
  Value v(Kind::Bool, end);
  v.bool_ = b;
  return v;
}

Value Value::uint(std::uint64_t u, Position end) {
  Value v(Kind::UInt, end);
  v.uint_ = u;
  return v;
}

Value Value::negint(std::int64_t i, Position end) {
  Value v(Kind::NegInt, end);
  v.int_ = i;
  return v;
}

Value Value::floating(double d, Position end) {
  Value v(Kind::Float, end);
  v.float_ = d;
  return v;
}

Value Value::string(std::string s, Position end) {
  Value v(Kind::String, end);
  v.string_ = std::move(s);
  return v;
}

Value Value::array(std::vector<Value> items, Position end) {
  Value v(Kind::Array, end);
  v.items_ = std::move(items);
  return v;
}

Value Value::object(std::vector<ObjectMember> members, Position end) {
  Value v(Kind::Object, end);
  v.members_ = std::move(members);
  return v;
}

// The description shares string_ with real strings; only the kind tells them apart. The parser
// never makes this kind.
Value Value::other(std::string description, Position end) {
  Value v(Kind::Other, end);
  v.string_ = std::move(description);
  return v;
}

// Integers beyond 2^53 may be rounded. Other kinds give 0.0, so check the kind first when zero
// matters.
double Value::as_double() const {
  switch (kind_) {
    case Kind::UInt: return static_cast<double>(uint_);
    case Kind::NegInt: return static_cast<double>(int_);
    case Kind::Float: return float_;
    default: return 0.0;
  }
}

// For {"a":1,"a":2} this finds 1 and find_last finds 2. A missing key and a value that is no
// object both give null. The pointer leads into this value and is valid only as long as its
// members are.
const Value* Value::find_first(std::string_view key) const {
  for (const auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

const Value* Value::find_last(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

namespace {

// Reads one text, once, moving only forward. The methods that consume a construct expect i_ at its
// first byte and leave it just past the last one.
class Parser {
 public:
  Parser(std::string_view text, ParseOptions options) : s_(text), options_(options) {}

  std::expected<Value, Error> run() {
    skip_ws();
    auto v = value(0);
    if (!v) return v;
    skip_ws();
    if (i_ < s_.size()) {
      // Steps over the extra byte so that the column names it: "1 x" fails at column 3.
      bump();
      return fail("trailing characters");
    }
    return v;
  }

 private:
  // A view: the text must outlive the parser, though not the result, whose strings are copies.
  std::string_view s_;
  ParseOptions options_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;

  // The column is the number of bytes consumed on this line, which is the 1-based column of the
  // last consumed byte. That is why most errors call bump() first: in "[1 2]" the 2 is consumed
  // and reported as column 4. Errors at the end of the text have nothing to consume and name the
  // last byte.
  Position pos() const { return Position{line_, i_ - line_start_}; }

  std::unexpected<Error> fail(std::string message) const { return std::unexpected(Error{std::move(message), pos()}); }

  // Must not be called at the end of the text. Every byte that could be a newline has to be
  // consumed here, or line and column go wrong.
  void bump() {
    if (s_[i_] == '\n') {
      ++line_;
      line_start_ = i_ + 1;
    }
    ++i_;
  }

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skip_ws() {
    while (!at_end()) {
      const char c = peek();
      // Only the four blanks JSON allows; a form feed or a no-break space is an error.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') bump();
      else break;
    }
  }

  // `depth` is the number of arrays and objects around this value; a container is read with itself
  // counted in.
  std::expected<Value, Error> value(std::size_t depth) {
    if (at_end()) return fail("EOF while parsing a value");
    switch (peek()) {
      case 'n': return literal("null", Value::null());
      case 't': return literal("true", Value::boolean(true));
      case 'f': return literal("false", Value::boolean(false));
      case '"': {
        auto s = string();
        if (!s) return std::unexpected(s.error());
        return Value::string(std::move(*s), pos());
      }
      case '[': return array(depth + 1);
      case '{': return object(depth + 1);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        bump();
        return fail("expected value");
    }
  }

  std::expected<Value, Error> literal(std::string_view word, Value v) {
    // Compared byte by byte so that the error names the first wrong one: "nulx" fails at column 4.
    // For "nullx" the word is accepted here and the x is left to the caller.
    for (char c : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() != c) {
        bump();
        return fail("expected ident");
      }
      bump();
    }
    auto end = pos();
    // `v` was made before the word was read and has no end yet, so it is built again with the
    // position after the last letter.
    switch (v.kind()) {
      case Kind::Null: return Value::null(end);
      default: return Value::boolean(v.as_bool(), end);
    }
  }

  // Whether an out-of-range decimal number is too large rather than too small: its magnitude is
  // at least 1 exactly when a nonzero digit stands before the point or the exponent is positive.
  static bool huge(std::string_view text) {
    // Relies on number() having checked the grammar: there is at least one digit, and no leading
    // zero before other digits.
    std::size_t i = text.front() == '-' ? 1 : 0;
    long long exponent = 0;
    bool lead_digit = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      if (text[i] != '0') lead_digit = true;
    // Position the exponent relative to the first significant digit.
    long long shift = 0;
    std::size_t int_digits = 0;
    for (std::size_t k = text.front() == '-' ? 1 : 0; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k)
      ++int_digits;
    if (i < text.size() && text[i] == '.') {
      ++i;
      if (!lead_digit) {
        // Zeros after the point count only when no nonzero digit stands before it: "0.001" gives
        // shift -2, as it is 0.1e-2.
        for (; i < text.size() && text[i] == '0'; ++i) --shift;
      }
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      bool neg = false;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
      for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Stops growing at nine digits, so an endless exponent cannot overflow.
        if (exponent < 100000000) exponent = exponent * 10 + (text[i] - '0');
      }
      if (neg) exponent = -exponent;
    }
    // The power of ten when the number is written as 0.d...: "12e400" gives 2 + 400 = 402, huge;
    // "0.001e-400" gives -2 - 400 = -402, tiny. The sign is enough, because numbers a double
    // cannot hold lie far from 1 on either side.
    const long long magnitude = (lead_digit ? static_cast<long long>(int_digits) : shift) + exponent;
    return magnitude > 0;
  }

  // Checks the grammar by hand before converting, as from_chars would also take forms JSON
  // forbids, such as "01" or "1.".
  std::expected<Value, Error> number() {
    const std::size_t start = i_;
    bool negative = false;
    bool integral = true;
    if (peek() == '-') {
      negative = true;
      bump();
    }
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '0') {
      bump();
      // A zero must stand alone before the point: "01" fails at column 2.
      if (!at_end() && peek() >= '0' && peek() <= '9') {
        bump();
        return fail("invalid number");
      }
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') bump();
    } else {
      bump();
      return fail("invalid number");
    }
    if (!at_end() && peek() == '.') {
      integral = false;
      bump();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) {
        if (!at_end()) bump();
        return fail("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') bump();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      bump();
      if (!at_end() && (peek() == '+' || peek() == '-')) bump();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) {
        if (!at_end()) bump();
        return fail("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') bump();
    }
    const std::string_view text = s_.substr(start, i_ - start);
    const Position end = pos();
    if (integral) {
      // Up to 18446744073709551615 the result is a UInt; one more does not fit and falls through
      // to the double below.
      if (!negative) {
        std::uint64_t u = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), u);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Value::uint(u, end);
      } else if (text != "-0") {
        std::int64_t n = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), n);
        if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Value::negint(n, end);
      }
      // "-0" and integers beyond the 64-bit ranges are read as floating point.
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // from_chars reports both directions with the same code and leaves `d` unset, so the text has
    // to tell: "1e400" is refused, "-1e-400" becomes -0.0.
    if (r.ec == std::errc::result_out_of_range) {
      // Out of range is either too small (it is zero) or too large (refused).
      if (!huge(text)) return Value::floating(negative ? -0.0 : 0.0, end);
      return fail("number out of range");
    }
    if (r.ec != std::errc() || !std::isfinite(d)) return fail("invalid number");
    return Value::floating(d, end);
  }

  std::expected<std::uint32_t, Error> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = peek();
      bump();
      // Makes room for four more bits: "00e9" goes 0, 0, 0xe, 0xe9.
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail("invalid escape");
    }
    return v;
  }

  // Copies one UTF-8 encoded character starting at a byte >= 0x80, refusing ill-formed input.
  std::expected<void, Error> utf8_char(std::string& out) {
    // A copy of the index, so that i_ moves only once the whole character has proved well-formed.
    std::size_t next = i_;
    char32_t cp = 0;
    if (!utf::decode_utf8(s_, next, cp)) {
      bump();
      return fail("invalid UTF-8");
    }
    out.append(s_.substr(i_, next - i_));
    // May bypass bump(), as a multi-byte character holds no newline. Columns count bytes, so a
    // two-byte character adds two.
    i_ = next;
    return {};
  }

  // Reads values and object keys alike; i_ must be at the opening quote. Returns the text with its
  // escapes resolved.
  std::expected<std::string, Error> string() {
    bump();  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        bump();
        return out;
      }
      // Raw newlines and tabs are refused too; they have to be written as escapes.
      if (c < 0x20) {
        bump();
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c >= 0x80) {
        auto r = utf8_char(out);
        if (!r) return std::unexpected(r.error());
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        bump();
        continue;
      }
      bump();
      if (at_end()) return fail("EOF while parsing a string");
      const char e = peek();
      bump();
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::unexpected(hi.error());
          char32_t cp = *hi;
          // A trailing surrogate is only valid right after a leading one, which consumes it below;
          // met here, it has no partner.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Both bytes are checked before either is consumed, and the length first, as the text
            // may end right here.
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              return fail("lone leading surrogate in hex escape");
            }
            bump();
            bump();
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          utf::append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  std::expected<Value, Error> array(std::size_t depth) {
    // Bounds the recursion and with it the stack. With max_depth 1, "[]" passes and "[[]]" is
    // refused at its second bracket.
    if (depth > options_.max_depth) return fail("recursion limit exceeded");
    bump();  // [
    std::vector<Value> items;
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    // Handled before the loop, which demands a value after the bracket and after each comma.
    if (peek() == ']') {
      bump();
      return Value::array(std::move(items), pos());
    }
    for (;;) {
      auto v = value(depth);
      if (!v) return v;
      items.push_back(std::move(*v));
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      const char c = peek();
      bump();
      if (c == ']') return Value::array(std::move(items), pos());
      if (c != ',') return fail("expected `,` or `]`");
      skip_ws();
      // Looked for here to give a clear message; value() would only say "expected value".
      if (!at_end() && peek() == ']') {
        bump();
        return fail("trailing comma");
      }
    }
  }

  std::expected<Value, Error> object(std::size_t depth) {
    // Arrays and objects share one depth count, so "[{" is already two levels.
    if (depth > options_.max_depth) return fail("recursion limit exceeded");
    bump();  // {
    std::vector<Value::ObjectMember> members;
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() == '}') {
      bump();
      return Value::object(std::move(members), pos());
    }
    for (;;) {
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') {
        bump();
        return fail("key must be a string");
      }
      auto key = string();
      if (!key) return std::unexpected(key.error());
      // Taken before the blanks and the colon, so that an error about the key can name its closing
      // quote.
      const Position key_end = pos();
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') {
        bump();
        return fail("expected `:`");
      }
      bump();
      skip_ws();
      auto v = value(depth);
      if (!v) return v;
      // Duplicates are no error here; the reader picks one or refuses them with duplicate_field.
      members.push_back(Value::ObjectMember{std::move(*key), key_end, std::move(*v)});
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      const char c = peek();
      bump();
      if (c == '}') return Value::object(std::move(members), pos());
      if (c != ',') return fail("expected `,` or `}`");
      skip_ws();
      if (!at_end() && peek() == '}') {
        bump();
        return fail("trailing comma");
      }
    }
  }
};

}  // namespace

// On failure the result holds the first error only, and nothing of what was parsed before it.
std::expected<Value, Error> parse(std::string_view text, ParseOptions options) {
  return Parser(text, options).run();
}

// Writes the shortest digits that read back as the same double. 1.0 comes out as "1" and gets
// ".0", so it does not look like an integer; 1e300 comes out as "1e+300" and stays.
std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Names the value for an error message: scalars with their content, such as integer `5`, arrays
// and objects by kind alone.
std::string describe(const Value& value) {
  switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return fmt::format("integer `{}`", value.as_uint());
    case Kind::NegInt: return fmt::format("integer `{}`", value.as_negint());
    case Kind::Float: return fmt::format("floating point `{}`", format_float(value.as_float()));
    case Kind::String: return fmt::format("string \"{}\"", value.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    case Kind::Other: return value.other_description();
  }
  return "value";
}

// Placed at the value's end: for the string in {"a":"x"} that is column 8, its closing quote.
Error invalid_type(const Value& value, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", describe(value), expected), value.end()};
}

Error invalid_value(const Value& value, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", describe(value), expected), value.end()};
}

// There is no value to take a position from, so the caller supplies one.
Error missing_field(std::string_view name, Position where) {
  return Error{fmt::format("missing field `{}`", name), where};
}

Error duplicate_field(std::string_view name, Position where) {
  return Error{fmt::format("duplicate field `{}`", name), where};
}

// Quotes the value's string content, so it is meant for string values.
Error unknown_variant(const Value& value, std::string_view expected) {
  return Error{fmt::format("unknown variant `{}`, expected {}", value.as_string(), expected), value.end()};
}

}  // namespace kestavion_base::strict_json
