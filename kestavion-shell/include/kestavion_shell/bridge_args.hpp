#pragma once
// Reading a command's arguments by key, with the bridge's own error texts:
//   missing required key:  "command <command> missing required key <key>"
//   wrong type (also null for a required argument):
//                          "invalid args `<key>` for command `<command>`: <reason>"
// where <reason> reads like "invalid type: string \"5\", expected u32". An optional argument that is
// missing or null is absent.
//
//   auto max = require_u32(call.args, "maxEntries", call.command);
//   if (!max) return call.reply.reject(max.error());
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestavion_shell/invocation.hpp"

namespace kestavion_shell {

template <class T>
using ArgResult = std::expected<T, std::string>;

ArgResult<std::string> require_string(const Json& args, std::string_view key, std::string_view command);
ArgResult<std::optional<std::string>> optional_string(const Json& args, std::string_view key, std::string_view command);
ArgResult<bool> require_bool(const Json& args, std::string_view key, std::string_view command);
ArgResult<std::optional<bool>> optional_bool(const Json& args, std::string_view key, std::string_view command);
ArgResult<std::uint32_t> require_u32(const Json& args, std::string_view key, std::string_view command);
ArgResult<std::optional<std::uint32_t>> optional_u32(const Json& args, std::string_view key, std::string_view command);
ArgResult<std::uint64_t> require_u64(const Json& args, std::string_view key, std::string_view command);
ArgResult<std::optional<std::uint64_t>> optional_u64(const Json& args, std::string_view key, std::string_view command);
ArgResult<std::int64_t> require_i64(const Json& args, std::string_view key, std::string_view command);
ArgResult<Json> require_object(const Json& args, std::string_view key, std::string_view command);
ArgResult<std::optional<Json>> optional_object(const Json& args, std::string_view key, std::string_view command);
ArgResult<std::vector<std::string>> require_string_list(const Json& args, std::string_view key,
                                                        std::string_view command);

// The texts themselves, for readers of other shapes.
std::string missing_key_error(std::string_view command, std::string_view key);
std::string invalid_args_error(std::string_view command, std::string_view key, std::string_view reason);
// "invalid type: <what the value is>, expected <expected>"
std::string invalid_type_reason(const Json& value, std::string_view expected);
// How a value is named in reasons: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe_value(const Json& value);

// "Command <name> not found"
std::string command_not_found_error(std::string_view command);

}  // namespace kestavion_shell
