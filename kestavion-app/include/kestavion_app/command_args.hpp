#pragma once
// Reading a command's arguments from the call's JSON object, in the order the command lists them,
// with the bridge's texts:
//   missing required key:     "command {name} missing required key {key}"
//   wrong type (null for a required argument included):
//                             "invalid args `{key}` for command `{name}`: {reason}"
// A missing or null optional argument counts as absent. Inside object arguments unknown fields are
// ignored and missing fields take their defaults (the hotkey request's three fields are required).
#include "kestavion_core/config.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestavion_app {

// The argument `request` of set_hotkey_binding: an object {action, modifiers, key}, or an array of
// these three values in this order.
struct SetHotkeyBindingRequest {
  std::string action;
  std::vector<std::string> modifiers;
  std::string key;

  bool operator==(const SetHotkeyBindingRequest&) const = default;
};

enum class ArgType { Text, Bool, U32, U64, TextList, HotkeyRequest, AppStyles, Translate };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;
};

using ArgValue = std::variant<std::string, bool, std::uint32_t, std::uint64_t, std::vector<std::string>,
                              SetHotkeyBindingRequest, kestavion_core::config::AppStylesConfig,
                              kestavion_core::config::TranslateConfig>;

// The arguments of one call after reading: each listed key with its value, or absent.
class CommandArgs {
 public:
  // A required argument (present after a successful read).
  template <class T>
  const T& get(std::string_view key) const {
    return std::get<T>(*find(key));
  }
  // An optional argument.
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const auto& v = find(key);
    return v ? std::optional<T>(std::get<T>(*v)) : std::nullopt;
  }

  void add(std::string_view key, std::optional<ArgValue> value) { values_.emplace_back(std::string(key), std::move(value)); }

 private:
  const std::optional<ArgValue>& find(std::string_view key) const;
  std::vector<std::pair<std::string, std::optional<ArgValue>>> values_;
};

// Reads the listed arguments in order; the first failure decides and is returned as its text.
std::expected<CommandArgs, std::string> read_command_args(std::string_view command, const nlohmann::json& args,
                                                          const std::vector<ArgSpec>& specs);

// The type's name in the exported command table ("text", "bool", "u32", "u64", "text_list",
// "hotkey_request", "app_styles", "translate").
std::string_view arg_type_name(ArgType type);

// What read_command_args accepts for the type, for fakes of the bridge: {"expected": the type as
// the error texts name it}, for lists "items" (the item type), for objects "fields" ([{key, type,
// required}] in reading order) and for the hotkey request "tuple" (also read as an array of its
// fields in order).
nlohmann::ordered_json describe_arg_type(ArgType type);

}  // namespace kestavion_app
