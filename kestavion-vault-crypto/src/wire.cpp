/*
 * Reads JSON scalars strictly: each function returns the C++ value or an error built from the
 * offending value, and no kind is converted into another.
 */
#include "kestavion_vault_crypto/wire.hpp"

#include <limits>

namespace kestavion_vault_crypto::wire {

std::expected<std::string, sj::Error> text(const sj::Value& v) {
  if (!v.is_string()) return std::unexpected(sj::invalid_type(v, "a string"));
  return v.as_string();
}

std::expected<std::uint64_t, sj::Error> u64(const sj::Value& v) {
  if (v.kind() == sj::Kind::UInt) return v.as_uint();
  if (v.kind() == sj::Kind::NegInt) return std::unexpected(sj::invalid_value(v, "u64"));
  return std::unexpected(sj::invalid_type(v, "u64"));
}

std::expected<std::uint32_t, sj::Error> u32(const sj::Value& v) {
  if (v.kind() == sj::Kind::UInt) {
    // Compared at 64 bits before narrowing, since the cast would turn 4294967296 into 0.
    if (v.as_uint() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(sj::invalid_value(v, "u32"));
    return static_cast<std::uint32_t>(v.as_uint());
  }
  // A negative integer is reported as out of range, other kinds as a wrong type.
  if (v.kind() == sj::Kind::NegInt) return std::unexpected(sj::invalid_value(v, "u32"));
  return std::unexpected(sj::invalid_type(v, "u32"));
}

}  // namespace kestavion_vault_crypto::wire
