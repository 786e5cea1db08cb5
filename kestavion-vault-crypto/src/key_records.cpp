/*
 * Converts the key containers to JSON objects and back. Each reader first lets wire::fields find
 * the listed keys, then converts the values one by one and returns the first error unchanged. The
 * key names and their order are written out in both directions, so a change to a writer needs the
 * same change in its reader.
 */
#include "kestavion_vault_crypto/key_records.hpp"

#include "kestavion_vault_crypto/wire.hpp"

namespace kestavion_vault_crypto {

ordered_json to_json(const EncryptedPrivateKeyDto& v) {
  ordered_json j = ordered_json::object();
  j["ct"] = v.ct;
  j["iv"] = v.iv;
  return j;
}

ordered_json to_json(const ArgonParams& v) {
  ordered_json j = ordered_json::object();
  j["memoryCost"] = v.memory_cost;
  j["timeCost"] = v.time_cost;
  j["parallelism"] = v.parallelism;
  return j;
}

ordered_json to_json(const WrappedSecret& v) {
  ordered_json j = ordered_json::object();
  j["ct"] = v.ct;
  j["iv"] = v.iv;
  j["salt"] = v.salt;
  j["argonParams"] = to_json(v.argon_params);
  return j;
}

ordered_json to_json(const WrappedDek& v) {
  ordered_json j = ordered_json::object();
  j["ct"] = v.ct;
  j["iv"] = v.iv;
  j["ephemeralPubKey"] = v.ephemeral_pub_key;
  return j;
}

std::expected<EncryptedPrivateKeyDto, sj::Error> read_encrypted_private_key(const sj::Value& v) {
  // The name list fixes both the index of each value and the order of the array form. The result
  // holds pointers into v, hence the double dereference: one for the expected, one for the
  // pointer.
  KV_WIRE_TRY(f, wire::fields<2>(v, "struct EncryptedPrivateKeyDto", {"ct", "iv"}));
  KV_WIRE_TRY(ct, wire::text(*(*f)[0]));
  KV_WIRE_TRY(iv, wire::text(*(*f)[1]));
  return EncryptedPrivateKeyDto{std::move(*ct), std::move(*iv)};
}

std::expected<ArgonParams, sj::Error> read_argon_params(const sj::Value& v) {
  KV_WIRE_TRY(f, wire::fields<3>(v, "struct ArgonParams", {"memoryCost", "timeCost", "parallelism"}));
  KV_WIRE_TRY(m, wire::u32(*(*f)[0]));
  KV_WIRE_TRY(t, wire::u32(*(*f)[1]));
  KV_WIRE_TRY(p, wire::u32(*(*f)[2]));
  return ArgonParams{*m, *t, *p};
}

std::expected<WrappedSecret, sj::Error> read_wrapped_secret(const sj::Value& v) {
  KV_WIRE_TRY(f, wire::fields<4>(v, "struct WrappedSecret", {"ct", "iv", "salt", "argonParams"}));
  KV_WIRE_TRY(ct, wire::text(*(*f)[0]));
  KV_WIRE_TRY(iv, wire::text(*(*f)[1]));
  KV_WIRE_TRY(salt, wire::text(*(*f)[2]));
  // The nested record is read by its own reader, so it may also come as an array, and its error
  // passes through as it is.
  KV_WIRE_TRY(params, read_argon_params(*(*f)[3]));
  return WrappedSecret{std::move(*ct), std::move(*iv), std::move(*salt), *params};
}

std::expected<WrappedDek, sj::Error> read_wrapped_dek(const sj::Value& v) {
  KV_WIRE_TRY(f, wire::fields<3>(v, "struct WrappedDek", {"ct", "iv", "ephemeralPubKey"}));
  KV_WIRE_TRY(ct, wire::text(*(*f)[0]));
  KV_WIRE_TRY(iv, wire::text(*(*f)[1]));
  KV_WIRE_TRY(epk, wire::text(*(*f)[2]));
  // All three members are strings, so a swapped order would still compile; it has to follow the
  // struct's declaration.
  return WrappedDek{std::move(*ct), std::move(*iv), std::move(*epk)};
}

}  // namespace kestavion_vault_crypto
