#pragma once
// Lenient reading of the JSON records that travel over the sync API.
//
// A record is an object whose listed keys may come in any order; every listed key is required
// exactly once and keys that are not listed are skipped. The same record given as an array of
// exactly its values in the listed order is accepted too.
//
//   auto f = wire::fields<2>(value, "struct EncryptedPrivateKeyDto", {"ct", "iv"});
//   if (!f) return std::unexpected(f.error());
//   auto ct = wire::text(*(*f)[0]);
#include "kestavion_base/strict_json.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <fmt/format.h>
#include <string>
#include <string_view>

namespace kestavion_vault_crypto::wire {

namespace sj = kestavion_base::strict_json;

template <std::size_t N>
std::expected<std::array<const sj::Value*, N>, sj::Error> fields(const sj::Value& v, std::string_view type_name,
                                                                 const std::array<std::string_view, N>& names) {
  std::array<const sj::Value*, N> out{};
  if (v.is_array()) {
    if (v.items().size() != N) {
      return std::unexpected(sj::Error{
          fmt::format("invalid length {}, expected {} with {} elements", v.items().size(), type_name, N), v.end()});
    }
    for (std::size_t i = 0; i < N; ++i) out[i] = &v.items()[i];
    return out;
  }
  if (!v.is_object()) return std::unexpected(sj::invalid_type(v, type_name));
  for (const auto& m : v.members()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (m.key != names[i]) continue;
      if (out[i]) return std::unexpected(sj::duplicate_field(names[i], m.key_end));
      out[i] = &m.value;
      break;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!out[i]) return std::unexpected(sj::missing_field(names[i], v.end()));
  }
  return out;
}

std::expected<std::string, sj::Error> text(const sj::Value& v);
std::expected<std::uint64_t, sj::Error> u64(const sj::Value& v);
std::expected<std::uint32_t, sj::Error> u32(const sj::Value& v);

// Parses a whole text (JSON white space around the value only) and reads it with `read`.
template <class Read>
auto parse(std::string_view text, Read&& read) -> decltype(read(std::declval<const sj::Value&>())) {
  auto doc = sj::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return read(*doc);
}

}  // namespace kestavion_vault_crypto::wire

// Binds `var` to the result of `expr` and returns its error from the enclosing reader when it
// failed. For readers whose error type is the same as the expression's.
#define KV_WIRE_TRY(var, expr) \
  auto var = (expr);           \
  if (!var) return std::unexpected(std::move(var).error())
