#pragma once
// The JSON forms of the key containers: written compact with keys in the listed order, read
// leniently (any order, unknown keys skipped, missing or repeated keys refused, array form
// accepted; see wire.hpp).
//
//   EncryptedPrivateKeyDto {ct, iv}
//   WrappedSecret          {ct, iv, salt, argonParams: {memoryCost, timeCost, parallelism}}
//   WrappedDek             {ct, iv, ephemeralPubKey}
#include "kestavion_base/json.hpp"
#include "kestavion_base/strict_json.hpp"
#include "kestavion_vault_crypto/vault_crypto.hpp"

#include <expected>

namespace kestavion_vault_crypto {

namespace sj = kestavion_base::strict_json;
using kestavion_base::json::ordered_json;

ordered_json to_json(const EncryptedPrivateKeyDto& v);
ordered_json to_json(const ArgonParams& v);
ordered_json to_json(const WrappedSecret& v);
ordered_json to_json(const WrappedDek& v);

std::expected<EncryptedPrivateKeyDto, sj::Error> read_encrypted_private_key(const sj::Value& v);
std::expected<ArgonParams, sj::Error> read_argon_params(const sj::Value& v);
std::expected<WrappedSecret, sj::Error> read_wrapped_secret(const sj::Value& v);
std::expected<WrappedDek, sj::Error> read_wrapped_dek(const sj::Value& v);

}  // namespace kestavion_vault_crypto
