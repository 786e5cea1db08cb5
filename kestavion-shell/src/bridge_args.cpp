// Reading call arguments with the bridge's error texts.
#include "kestavion_shell/bridge_args.hpp"

#include <limits>

#include <fmt/format.h>

#include "kestavion_base/json.hpp"
#include "kestavion_base/strict_json.hpp"

namespace kestavion_shell {
namespace {

// The value under `key`, or nullptr when it is missing; `args` that is not an object has no keys.
const Json* find(const Json& args, std::string_view key) {
  // A key that holds null still yields a pointer, to a null value. Callers can thus tell it from a
  // missing key.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Fetches the value and hands it to `read`, which returns the value or just a reason; the command
// and key are added here. A null counts as present and is left to the reader, so for a string it
// ends as "invalid type: null, expected a string".
template <class T, class Read>
ArgResult<T> required(const Json& args, std::string_view key, std::string_view command, Read read) {
  const Json* v = find(args, key);
  if (!v) return std::unexpected(missing_key_error(command, key));
  auto r = read(*v);
  if (!r) return std::unexpected(invalid_args_error(command, key, r.error()));
  return std::move(*r);
}

template <class T, class Read>
ArgResult<std::optional<T>> optional(const Json& args, std::string_view key, std::string_view command, Read read) {
  const Json* v = find(args, key);
  // Missing and null both mean not given and yield an empty optional. A value of the wrong type is
  // still an error, not treated as absent.
  if (!v || v->is_null()) return std::optional<T>{};
  auto r = read(*v);
  if (!r) return std::unexpected(invalid_args_error(command, key, r.error()));
  return std::optional<T>(std::move(*r));
}

ArgResult<std::string> read_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type_reason(v, "a string"));
  return v.get<std::string>();
}

ArgResult<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type_reason(v, "a boolean"));
  return v.get<bool>();
}

// Separates a number out of range from a value of the wrong type. For u32, 4294967296 and -1 give
// "invalid value", while 1.5 and "1" give "invalid type".
template <class U>
ArgResult<U> read_unsigned(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // Must come before the cast, which would silently cut off the upper bits: 4294967296 would
    // become 0.
    if (n > std::numeric_limits<U>::max()) {
      return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_value(v), name));
    }
    return static_cast<U>(n);
  }
  // The parser stores non-negative integers as unsigned, so parsed input that gets here is
  // negative.
  if (v.is_number_integer()) {
    return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_value(v), name));
  }
  // Floating point numbers end here even when they are whole: 1.0 is not taken as 1.
  return std::unexpected(invalid_type_reason(v, name));
}

ArgResult<std::int64_t> read_i64(const Json& v) {
  // is_number_integer is true for unsigned values as well, so they must be handled first.
  // Otherwise 9223372036854775808, one above the i64 maximum, would be converted without a range
  // check.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(fmt::format("invalid value: {}, expected i64", describe_value(v)));
    }
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(invalid_type_reason(v, "i64"));
}

ArgResult<Json> read_object(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type_reason(v, "a map"));
  return v;
}

// An empty array gives an empty list. The first item that is not a string fails the whole list;
// the error describes that item but not its position.
ArgResult<std::vector<std::string>> read_string_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type_reason(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(invalid_type_reason(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::string missing_key_error(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// The text names the key before the command, the reverse of the parameter order. Both are string
// views, so the compiler does not notice swapped arguments.
std::string invalid_args_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// For the text "a" where a u32 is expected this reads: invalid type: string "a", expected u32.
std::string invalid_type_reason(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

// Scalars are described with their value, arrays and objects by kind only, so an error does not
// grow with their contents.
std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", kestavion_base::strict_json::format_float(value.get<double>()));
    // Dumping the value as JSON adds the quotes and escapes control characters, so the string
    // stays on one line in the message.
    case Json::value_t::string: return fmt::format("string {}", kestavion_base::json::dump(value));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Reached for the library's binary and discarded kinds.
    default: return "value";
  }
}

std::string command_not_found_error(std::string_view command) { return fmt::format("Command {} not found", command); }

// This and the functions below only pair a result type with its reader; presence, null and error
// wording are settled in required and optional.
ArgResult<std::string> require_string(const Json& a, std::string_view k, std::string_view c) {
  return required<std::string>(a, k, c, read_string);
}
ArgResult<std::optional<std::string>> optional_string(const Json& a, std::string_view k, std::string_view c) {
  return optional<std::string>(a, k, c, read_string);
}
ArgResult<bool> require_bool(const Json& a, std::string_view k, std::string_view c) {
  return required<bool>(a, k, c, read_bool);
}
ArgResult<std::optional<bool>> optional_bool(const Json& a, std::string_view k, std::string_view c) {
  return optional<bool>(a, k, c, read_bool);
}
// The name "u32" appears only in error texts, while the template argument sets the range. The two
// must be kept in step.
ArgResult<std::uint32_t> require_u32(const Json& a, std::string_view k, std::string_view c) {
  return required<std::uint32_t>(a, k, c, [](const Json& v) { return read_unsigned<std::uint32_t>(v, "u32"); });
}
ArgResult<std::optional<std::uint32_t>> optional_u32(const Json& a, std::string_view k, std::string_view c) {
  return optional<std::uint32_t>(a, k, c, [](const Json& v) { return read_unsigned<std::uint32_t>(v, "u32"); });
}
// Covers the full 64-bit range. A larger integer in the JSON text is parsed as floating point, so
// it fails as an invalid type, not an invalid value.
ArgResult<std::uint64_t> require_u64(const Json& a, std::string_view k, std::string_view c) {
  return required<std::uint64_t>(a, k, c, [](const Json& v) { return read_unsigned<std::uint64_t>(v, "u64"); });
}
ArgResult<std::optional<std::uint64_t>> optional_u64(const Json& a, std::string_view k, std::string_view c) {
  return optional<std::uint64_t>(a, k, c, [](const Json& v) { return read_unsigned<std::uint64_t>(v, "u64"); });
}
ArgResult<std::int64_t> require_i64(const Json& a, std::string_view k, std::string_view c) {
  return required<std::int64_t>(a, k, c, read_i64);
}
// Only the outer kind is checked; what the object contains is left to the caller.
ArgResult<Json> require_object(const Json& a, std::string_view k, std::string_view c) {
  return required<Json>(a, k, c, read_object);
}
ArgResult<std::optional<Json>> optional_object(const Json& a, std::string_view k, std::string_view c) {
  return optional<Json>(a, k, c, read_object);
}
ArgResult<std::vector<std::string>> require_string_list(const Json& a, std::string_view k, std::string_view c) {
  return required<std::vector<std::string>>(a, k, c, read_string_list);
}

}  // namespace kestavion_shell
