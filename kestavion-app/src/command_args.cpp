/*
 * Turns the JSON arguments of a page's command into typed values, and describes the same argument
 * types as JSON. read_command_args walks the specs in order and lets decode pick a reader for each
 * type; the first failure ends the whole read with a text naming the argument and the command.
 * Readers return a value or an error text, and the struct readers build on the simple ones through
 * field. The descriptions come from separate field tables, so a decoder and its table must change
 * together.
 */
#include "kestavion_app/command_args.hpp"

#include "kestavion_base/json.hpp"
#include "kestavion_base/strict_json.hpp"

#include <fmt/format.h>

#include <limits>
#include <span>

namespace kestavion_app {

namespace config = kestavion_core::config;
using nlohmann::json;

namespace {

// How a JSON value is named in decoding errors: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    // Parsed JSON holds 5 as unsigned and -5 as signed; reading each as its own type keeps numbers
    // above the signed 64-bit maximum correct in the message.
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", kestavion_base::strict_json::format_float(v.get<double>()));
    // Dumping the text as JSON adds the quotes and escapes inner quotes and control characters, so
    // the message stays on one line.
    case json::value_t::string: return "string " + kestavion_base::json::dump(kestavion_base::json::ordered_json(v.get<std::string>()));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

using Decoded = std::expected<ArgValue, std::string>;

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::expected<std::string, std::string> text(const json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> boolean(const json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<std::uint64_t, std::string> unsigned_number(const json& v, std::uint64_t max, std::string_view name) {
  // This test accepts signed and unsigned integers but no floats, so 5.0 is an invalid type even
  // though its value is whole.
  if (!v.is_number_integer()) return std::unexpected(invalid_type(v, name));
  // The sign is tested first because -1 read as unsigned becomes 18446744073709551615, which would
  // pass the u64 limit. For u32, 4294967296 is one above the maximum and gives "invalid value:
  // integer `4294967296`, expected u32".
  if ((!v.is_number_unsigned() && v.get<std::int64_t>() < 0) || v.get<std::uint64_t>() > max) {
    return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(v), name));
  }
  return v.get<std::uint64_t>();
}

std::expected<std::vector<std::string>, std::string> text_list(const json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  // One element that is not a string fails the whole list, and the error does not say which; an
  // empty array gives an empty list.
  for (const auto& item : v) {
    auto t = text(item);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// Reads the named field into `out` when present; an absent field keeps `out` (its default) unless
// it is required.
template <class T, class Read>
std::expected<void, std::string> field(const json& object, const char* name, T& out, Read read, bool required = false) {
  // A field that is present but null counts as present: it goes to the reader, which rejects it,
  // instead of keeping the default.
  const auto it = object.find(name);
  if (it == object.end()) {
    if (required) return std::unexpected(fmt::format("missing field `{}`", name));
    return {};
  }
  auto value = read(*it);
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

// The first failure of a row of field reads, in field order.
std::optional<std::string> first_error(std::initializer_list<std::expected<void, std::string>> reads) {
  // The braced list has evaluated every read, left to right, before this loop starts. Fields after
  // a failed one may therefore already be filled in, and callers must drop the half-filled struct
  // on an error.
  for (const auto& r : reads) {
    if (!r) return r.error();
  }
  return std::nullopt;
}

Decoded hotkey_request(const json& v) {
  constexpr const char* kName = "struct SetHotkeyBindingRequest";
  SetHotkeyBindingRequest r;
  // Besides an object, the request may come as an array in the order action, modifiers, key, such
  // as ["a", ["Ctrl"], "F8"]. The length is checked before any element is indexed, and errors are
  // reported in that same order.
  if (v.is_array()) {
    if (v.size() != 3) return std::unexpected(fmt::format("invalid length {}, expected {} with 3 elements", v.size(), kName));
    auto action = text(v[0]);
    auto modifiers = text_list(v[1]);
    auto key = text(v[2]);
    if (!action) return std::unexpected(action.error());
    if (!modifiers) return std::unexpected(modifiers.error());
    if (!key) return std::unexpected(key.error());
    return SetHotkeyBindingRequest{std::move(*action), std::move(*modifiers), std::move(*key)};
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, kName));
  if (auto e = first_error({field(v, "action", r.action, text, true),
                             field(v, "modifiers", r.modifiers, text_list, true),
                             field(v, "key", r.key, text, true)})) {
    return std::unexpected(*e);
  }
  return r;
}

// No field is required, so {} yields a default AppStylesConfig. An absent field means the struct's
// default, not the value currently stored.
Decoded app_styles(const json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct AppStylesConfig"));
  config::AppStylesConfig s;
  if (auto e = first_error({field(v, "auto_detect", s.auto_detect, boolean), field(v, "email", s.email, text),
                             field(v, "social_media", s.social_media, text), field(v, "code", s.code, text),
                             field(v, "editor", s.editor, text), field(v, "browser", s.browser, text),
                             field(v, "default", s.default_, text)})) {
    return std::unexpected(*e);
  }
  return s;
}

// As with the app styles, {"enabled": true} leaves source and target at the defaults of a new
// TranslateConfig. Unknown fields are ignored.
Decoded translate(const json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct TranslateConfig"));
  config::TranslateConfig t;
  if (auto e = first_error({field(v, "enabled", t.enabled, boolean), field(v, "source", t.source, text),
                             field(v, "target", t.target, text)})) {
    return std::unexpected(*e);
  }
  return t;
}

template <class T>
Decoded wrap(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return ArgValue(std::move(*r));
}

Decoded decode(ArgType type, const json& v) {
  switch (type) {
    case ArgType::Text: return wrap(text(v));
    case ArgType::Bool: return wrap(boolean(v));
    case ArgType::U32: {
      auto n = unsigned_number(v, std::numeric_limits<std::uint32_t>::max(), "u32");
      if (!n) return std::unexpected(n.error());
      // The range check has already ruled out any loss here; the cast makes the stored value a
      // 32-bit one, where U64 stores a 64-bit one.
      return ArgValue(static_cast<std::uint32_t>(*n));
    }
    case ArgType::U64: return wrap(unsigned_number(v, std::numeric_limits<std::uint64_t>::max(), "u64"));
    case ArgType::TextList: return wrap(text_list(v));
    case ArgType::HotkeyRequest: return hotkey_request(v);
    case ArgType::AppStyles: return app_styles(v);
    case ArgType::Translate: return translate(v);
  }
  return std::unexpected(std::string("unknown argument type"));
}

// Used only to describe the structs to callers; decoding never consults it, so marking a field
// required here does not enforce it.
struct FieldSpec {
  const char* key;
  ArgType type;
  bool required;
};

// The fields the decoders above read, in their order.
constexpr FieldSpec kHotkeyRequestFields[] = {
    {"action", ArgType::Text, true}, {"modifiers", ArgType::TextList, true}, {"key", ArgType::Text, true}};
constexpr FieldSpec kAppStylesFields[] = {
    {"auto_detect", ArgType::Bool, false}, {"email", ArgType::Text, false},   {"social_media", ArgType::Text, false},
    {"code", ArgType::Text, false},        {"editor", ArgType::Text, false},  {"browser", ArgType::Text, false},
    {"default", ArgType::Text, false}};
constexpr FieldSpec kTranslateFields[] = {
    {"enabled", ArgType::Bool, false}, {"source", ArgType::Text, false}, {"target", ArgType::Text, false}};

nlohmann::ordered_json object_type(std::string_view expected, std::span<const FieldSpec> fields) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& f : fields) {
    // Each inner pair starts with a string, so the JSON library builds an object from them, for
    // example {"key": "enabled", "type": "bool", "required": false}.
    list.push_back({{"key", f.key}, {"type", arg_type_name(f.type)}, {"required", f.required}});
  }
  return {{"expected", expected}, {"fields", std::move(list)}};
}

}  // namespace

std::string_view arg_type_name(ArgType type) {
  switch (type) {
    case ArgType::Text: return "text";
    case ArgType::Bool: return "bool";
    case ArgType::U32: return "u32";
    case ArgType::U64: return "u64";
    case ArgType::TextList: return "text_list";
    case ArgType::HotkeyRequest: return "hotkey_request";
    case ArgType::AppStyles: return "app_styles";
    case ArgType::Translate: return "translate";
  }
  return "unknown";
}

nlohmann::ordered_json describe_arg_type(ArgType type) {
  switch (type) {
    case ArgType::Text: return {{"expected", "a string"}};
    case ArgType::Bool: return {{"expected", "a boolean"}};
    case ArgType::U32: return {{"expected", "u32"}};
    case ArgType::U64: return {{"expected", "u64"}};
    case ArgType::TextList: return {{"expected", "a sequence"}, {"items", arg_type_name(ArgType::Text)}};
    case ArgType::HotkeyRequest: {
      auto described = object_type("struct SetHotkeyBindingRequest", kHotkeyRequestFields);
      // Tells callers that the array form is accepted too; of the struct types, only
      // hotkey_request reads one.
      described["tuple"] = true;
      return described;
    }
    case ArgType::AppStyles: return object_type("struct AppStylesConfig", kAppStylesFields);
    case ArgType::Translate: return object_type("struct TranslateConfig", kTranslateFields);
  }
  return {};
}

// An argument that was never added and an optional one that was left out both come back as an
// empty optional, so callers cannot tell them apart.
const std::optional<ArgValue>& CommandArgs::find(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v;
  }
  // Static, because the function returns a reference that must stay valid after the call.
  static const std::optional<ArgValue> absent;
  return absent;
}

std::expected<CommandArgs, std::string> read_command_args(std::string_view command, const json& args,
                                                          const std::vector<ArgSpec>& specs) {
  CommandArgs out;
  for (const auto& arg : specs) {
    const json* value = nullptr;
    // Arguments that are not an object count as having no keys: optional ones become empty and the
    // first required one is reported missing. Keys without a spec are ignored.
    if (args.is_object()) {
      if (const auto it = args.find(std::string(arg.key)); it != args.end()) value = &*it;
    }
    // Null means "not given" only for an optional argument. A required one goes on to decode,
    // where null fails with a type error such as "invalid type: null, expected a string".
    if (arg.optional && (!value || value->is_null())) {
      out.add(arg.key, std::nullopt);
      continue;
    }
    if (!value) return std::unexpected(fmt::format("command {} missing required key {}", command, arg.key));
    auto decoded = decode(arg.type, *value);
    if (!decoded) {
      return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", arg.key, command, decoded.error()));
    }
    out.add(arg.key, std::move(*decoded));
  }
  return out;
}

}  // namespace kestavion_app
