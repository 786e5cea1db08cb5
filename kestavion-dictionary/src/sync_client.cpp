/*
 * Talks to the sync server over HTTP for two sides, dictionary and snippets, built from one
 * template. Requests go through send, which adds the bearer key and turns transport failures into
 * Network errors; the calling method then switches on the status and passes a good body to a
 * strict record reader. Replies such as a version conflict or an existing vault become typed
 * errors that carry the data needed to go on. The client remembers no vault id or version between
 * calls, so callers must keep both and pass them in.
 */
#include "kestavion_dictionary/sync_client.hpp"

#include "kestavion_base/utf.hpp"
#include "kestavion_platform/env.hpp"
#include "kestavion_vault_crypto/key_records.hpp"
#include "kestavion_vault_crypto/wire.hpp"

#include <fmt/format.h>

namespace kestavion_dictionary::sync_client {

namespace http = kestavion_base::http;
namespace wire = kestavion_vault_crypto::wire;
namespace vc = kestavion_vault_crypto;

// ---- Records ---------------------------------------------------------------------------------

ordered_json to_json(const InitRequest& r) {
  // The key material is written by vc::to_json, while the public key and the initial payload are
  // copied as they stand, so the payload must already be in its wire form.
  ordered_json j = ordered_json::object();
  j["publicKey"] = r.public_key;
  j["encryptedPrivateKey"] = vc::to_json(r.encrypted_private_key);
  j["umkWrapPassword"] = vc::to_json(r.umk_wrap_password);
  j["umkWrapRecovery"] = vc::to_json(r.umk_wrap_recovery);
  j["personalVaultDekWrap"] = vc::to_json(r.personal_vault_dek_wrap);
  j["initialPayload"] = r.initial_payload;
  return j;
}

ordered_json to_json(const CreateVaultRequest& r) {
  ordered_json j = ordered_json::object();
  j["vaultType"] = r.vault_type;
  j["dekWrap"] = vc::to_json(r.dek_wrap);
  j["initialPayload"] = r.initial_payload;
  return j;
}

std::expected<KeysBundle, sj::Error> read_keys_bundle(const sj::Value& v) {
  // The indexes below follow the order of this name list, so (*f)[4] is kdfVersion. Moving or
  // inserting a name means renumbering the reads and adjusting the count in fields<5>.
  KV_WIRE_TRY(f, wire::fields<5>(v, "struct KeysBundle",
                                 {"publicKey", "encryptedPrivateKey", "umkWrapPassword", "umkWrapRecovery", "kdfVersion"}));
  KV_WIRE_TRY(pub, wire::text(*(*f)[0]));
  KV_WIRE_TRY(epk, vc::read_encrypted_private_key(*(*f)[1]));
  KV_WIRE_TRY(pw, vc::read_wrapped_secret(*(*f)[2]));
  KV_WIRE_TRY(rec, vc::read_wrapped_secret(*(*f)[3]));
  KV_WIRE_TRY(kdf, wire::u32(*(*f)[4]));
  return KeysBundle{std::move(*pub), std::move(*epk), std::move(*pw), std::move(*rec), *kdf};
}

std::expected<VaultMeta, sj::Error> read_vault_meta(const sj::Value& v) {
  KV_WIRE_TRY(f, wire::fields<5>(v, "struct VaultMeta", {"id", "type", "dekWrap", "schemaVersion", "version"}));
  KV_WIRE_TRY(id, wire::text(*(*f)[0]));
  // Kept as plain text and not checked against known vault types, so a type unknown to this client
  // does not fail the list.
  KV_WIRE_TRY(type, wire::text(*(*f)[1]));
  // The data key wrap has its own reader, read_wrapped_dek, unlike the password and recovery wraps
  // in the keys bundle.
  KV_WIRE_TRY(dek, vc::read_wrapped_dek(*(*f)[2]));
  KV_WIRE_TRY(schema, wire::u32(*(*f)[3]));
  KV_WIRE_TRY(version, wire::u64(*(*f)[4]));
  return VaultMeta{std::move(*id), std::move(*type), std::move(*dek), *schema, *version};
}

std::expected<VaultsResponse, sj::Error> read_vaults_response(const sj::Value& v) {
  KV_WIRE_TRY(f, wire::fields<1>(v, "struct VaultsResponse", {"vaults"}));
  const sj::Value& list = *(*f)[0];
  if (!list.is_array()) return std::unexpected(sj::invalid_type(list, "a sequence"));
  VaultsResponse out;
  for (const auto& item : list.items()) {
    // One malformed vault fails the whole response; no partial list is returned.
    KV_WIRE_TRY(meta, read_vault_meta(item));
    out.vaults.push_back(std::move(*meta));
  }
  return out;
}

std::expected<VaultData, sj::Error> read_vault_data(const sj::Value& v) {
  KV_WIRE_TRY(f, wire::fields<3>(v, "struct VaultData", {"payloadSize", "version", "encryptedPayload"}));
  // The size is passed on as the server states it and is not compared with the payload text.
  KV_WIRE_TRY(size, wire::u64(*(*f)[0]));
  KV_WIRE_TRY(version, wire::u64(*(*f)[1]));
  KV_WIRE_TRY(payload, wire::text(*(*f)[2]));
  return VaultData{*size, *version, std::move(*payload)};
}

namespace {

// Reads the version the vault has after a successful put, which is the expected version for the
// next one.
std::expected<std::uint64_t, sj::Error> read_new_version(const sj::Value& v) {
  KV_WIRE_TRY(f, wire::fields<1>(v, "struct PutDataResponse", {"newVersion"}));
  return wire::u64(*(*f)[0]);
}

// Returns the server's current version and payload, which put_vault_data packs into its
// VersionConflict error.
std::expected<std::pair<std::uint64_t, std::string>, sj::Error> read_conflict(const sj::Value& v) {
  KV_WIRE_TRY(f, wire::fields<2>(v, "struct ConflictResponse", {"version", "encryptedPayload"}));
  KV_WIRE_TRY(version, wire::u64(*(*f)[0]));
  KV_WIRE_TRY(payload, wire::text(*(*f)[1]));
  return std::pair{*version, std::move(*payload)};
}

std::expected<std::uint64_t, sj::Error> read_limit(const sj::Value& v) {
  KV_WIRE_TRY(f, wire::fields<1>(v, "struct LimitInfo", {"limitBytes"}));
  return wire::u64(*(*f)[0]);
}

// Both creation replies have the same two fields; type_name changes nothing but the wording of
// errors.
std::expected<CreatedVault, sj::Error> read_created(const sj::Value& v, std::string_view type_name) {
  KV_WIRE_TRY(f, wire::fields<2>(v, type_name, {"vaultId", "vaultVersion"}));
  KV_WIRE_TRY(id, wire::text(*(*f)[0]));
  KV_WIRE_TRY(version, wire::u64(*(*f)[1]));
  return CreatedVault{std::move(*id), *version};
}

std::expected<std::string, sj::Error> read_existing(const sj::Value& v) {
  KV_WIRE_TRY(f, wire::fields<1>(v, "struct Existing", {"vaultId"}));
  return wire::text(*(*f)[0]);
}

// A vault id is a path segment: everything but unreserved characters is percent-encoded, so no id
// a server sends can reach another path ("." too, so that "." and ".." stay plain segments).
std::string path_segment(std::string_view id) {
  std::string out;
  for (const char c : id) {
    // Plain char may be signed, so the byte is made unsigned first; otherwise bytes from 0x80 up
    // would not format as two hex digits. "a/b" becomes "a%2Fb", and "é" in UTF-8 becomes
    // "%C3%A9".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_' || b == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

// The id is encoded here, so callers pass it raw: "v 1" gives "/sync/vaults/v%201/data". Encoding
// it beforehand would turn its percent signs into "%25".
std::string data_path(std::string_view vault_id) { return "/sync/vaults/" + path_segment(vault_id) + "/data"; }

}  // namespace

// ---- Errors ----------------------------------------------------------------------------------

template <Side S>
std::string BasicSyncClientError<S>::display() const {
  // The fields change meaning with the kind. number is the server's version for a conflict and the
  // byte limit for an oversized payload. text is the server's encrypted payload for a conflict and
  // the vault id for an existing vault, and neither of those is shown in the message.
  switch (kind) {
    case Kind::Network: return "network: " + text;
    case Kind::ServerStatus: return fmt::format("server returned {}: {}", status, text);
    case Kind::NotFound: return S == Side::Dictionary ? "sync not configured (404)" : "not found (404)";
    case Kind::VersionConflict: return fmt::format("version conflict, server has v{}", number);
    case Kind::PayloadTooLarge: return fmt::format("payload too large, server limit {} bytes", number);
    case Kind::Unauthorized: return "not authenticated (401)";
    case Kind::RequiresUserKeys: return "snippets-sync requires user-keys, run dictionary sync setup first (412)";
    case Kind::VaultExists: return "snippets-vault already exists for this account (409)";
  }
  return text;
}

// ---- Client ----------------------------------------------------------------------------------

std::string api_base_url() {
  // An override that is not valid UTF-8 is ignored and the built-in base is used. Paths starting
  // with a slash are appended directly, so a base that ends in one would give a double slash.
  if (auto v = kestavion_platform::env::get("KESTAVION_API_BASE"); v && kestavion_base::utf::is_valid_utf8(*v)) return *v;
  return KESTAVION_API_BASE_URL;
}

template <Side S>
struct BasicSyncClient<S>::Reply {
  // Kept apart from the body so that the status still counts when the body is lost: a 401 with a
  // truncated body is still reported as Unauthorized.
  int status = 0;
  std::optional<std::string> body;  // none when it could not be read whole or is over the bound

  // The body for a ServerStatus text, shortened to about 1 KiB (the text reaches the pages and
  // the log): empty when unreadable.
  std::string text() const {
    namespace utf = kestavion_base::utf;
    if (!body) return {};
    // Invalid UTF-8 takes a lossy trip through UTF-16, so the message is valid text even when the
    // server's reply is not.
    return kestavion_base::http::shorten_for_message(
        utf::is_valid_utf8(*body) ? *body : utf::utf16_to_utf8_lossy(utf::utf8_to_utf16_lossy(*body)));
  }

  // Parses the body with `read`; an unreadable or malformed body is a Network error.
  template <class Read>
  auto parse(Read&& read) const -> std::expected<typename decltype(read(std::declval<const sj::Value&>()))::value_type, Error> {
    // Error is filled by position here and below: kind, text, status, number.
    if (!body) return std::unexpected(Error{Error::Kind::Network, "error reading response body", 0, 0});
    auto r = wire::parse(*body, read);
    if (!r) return std::unexpected(Error{Error::Kind::Network, "error decoding response body: " + r.error().display(), 0, 0});
    return std::move(*r);
  }
};

template <Side S>
std::expected<BasicSyncClient<S>, BasicSyncClientError<S>> BasicSyncClient<S>::build(std::string api_key) {
  // The key is not tried out here; one the server refuses shows up as Unauthorized from a later
  // call.
  return build(ClientConfig{api_base_url(), std::move(api_key)});
}

template <Side S>
std::expected<BasicSyncClient<S>, BasicSyncClientError<S>> BasicSyncClient<S>::build(ClientConfig config) {
  // Reads config.timeout before config is moved into the client below. A reply longer than
  // kMaxReplyBytes arrives marked as over the limit, and send then treats its body as missing.
  auto http = http::Client::build(
      {.user_agent = "kestavion/" KESTAVION_APP_VERSION, .timeout = config.timeout, .max_body_bytes = kMaxReplyBytes});
  if (!http) return std::unexpected(Error{Error::Kind::Network, http.error().display(), 0, 0});
  return BasicSyncClient(std::move(config), std::move(*http));
}

template <Side S>
auto BasicSyncClient<S>::send(http::Method method, std::string path, std::optional<std::string> json_body,
                              std::optional<std::string> if_none_match) const -> std::expected<Reply, Error> {
  // The path is appended as it is, so variable parts must already be encoded. The status is not
  // judged here: a 500 is still a Reply, and an error from this method means that no response was
  // obtained.
  http::Request req{.method = method, .url = config_.base_url + path};
  req.headers.push_back({"Authorization", "Bearer " + config_.api_key});
  if (if_none_match) req.headers.push_back({"If-None-Match", *if_none_match});
  if (json_body) req.body = http::JsonBody{std::move(*json_body)};
  auto res = http_.send(req);
  if (!res) return std::unexpected(Error{Error::Kind::Network, res.error().display(), 0, 0});
  // Starts without a body, so parse reports a Network error unless a complete one is moved in
  // below.
  Reply reply{res->status, std::nullopt};
  // A body cut short or beyond the bound is unreadable as a whole.
  if (!res->body_error && !res->body_over_limit) reply.body = std::move(res->body);
  return reply;
}

namespace {

template <class Error>
std::unexpected<Error> server_status(int status, std::string text) {
  // The text is the server's own or a fixed phrase from the caller; display prints it after the
  // status.
  return std::unexpected(Error{Error::Kind::ServerStatus, std::move(text), static_cast<std::uint16_t>(status), 0});
}

template <class Error>
std::unexpected<Error> simple(typename Error::Kind kind) {
  return std::unexpected(Error{kind, {}, 0, 0});
}

}  // namespace

template <Side S>
auto BasicSyncClient<S>::get_keys() const -> std::expected<std::optional<KeysBundle>, Error> {
  auto r = send(http::Method::Get, "/sync/keys", std::nullopt);
  if (!r) return std::unexpected(r.error());
  switch (r->status) {
    case 200: {
      auto bundle = r->parse(read_keys_bundle);
      if (!bundle) return std::unexpected(bundle.error());
      return std::optional<KeysBundle>(std::move(*bundle));
    }
    case 401: return simple<Error>(Error::Kind::Unauthorized);
    // No keys on the server is a normal answer for an account that has not been set up, so it is
    // an empty optional and not an error. For vault data, by contrast, a 404 is NotFound.
    case 404: return std::optional<KeysBundle>();
    default: return server_status<Error>(r->status, r->text());
  }
}

template <Side S>
auto BasicSyncClient<S>::list_vaults() const -> std::expected<VaultsResponse, Error> {
  auto r = send(http::Method::Get, "/sync/vaults", std::nullopt);
  if (!r) return std::unexpected(r.error());
  switch (r->status) {
    // An account without vaults can answer with an empty list. There is no case for 404, which
    // ends up as a ServerStatus error.
    case 200: return r->parse(read_vaults_response);
    case 401: return simple<Error>(Error::Kind::Unauthorized);
    default: return server_status<Error>(r->status, r->text());
  }
}

template <Side S>
auto BasicSyncClient<S>::get_vault_data(std::string_view vault_id, std::optional<std::uint64_t> known_version) const
    -> std::expected<std::optional<VaultData>, Error> {
  std::optional<std::string> tag;
  // The version doubles as the entity tag and is sent as bare digits: a known version of 7 gives
  // "If-None-Match: 7". Without a known version the header is left out.
  if (known_version) tag = std::to_string(*known_version);
  auto r = send(http::Method::Get, data_path(vault_id), std::nullopt, tag);
  if (!r) return std::unexpected(r.error());
  switch (r->status) {
    case 200: {
      auto data = r->parse(read_vault_data);
      if (!data) return std::unexpected(data.error());
      return std::optional<VaultData>(std::move(*data));
    }
    // The server's copy still matches known_version. The empty optional means unchanged, so the
    // caller must not read it as a missing or empty vault.
    case 304: return std::optional<VaultData>();
    case 401: return simple<Error>(Error::Kind::Unauthorized);
    case 404: return simple<Error>(Error::Kind::NotFound);
    default: return server_status<Error>(r->status, r->text());
  }
}

template <Side S>
auto BasicSyncClient<S>::put_vault_data(std::string_view vault_id, std::uint64_t expected_version,
                                        std::string_view encrypted_payload) const -> std::expected<std::uint64_t, Error> {
  ordered_json body = ordered_json::object();
  // Names the version the caller's change is based on, so that the server can refuse to overwrite
  // a newer one. If the caller expects 4 and the server has 6, the 409 below gives a
  // VersionConflict with number 6.
  body["expectedVersion"] = expected_version;
  body["encryptedPayload"] = std::string(encrypted_payload);
  auto r = send(http::Method::Put, data_path(vault_id), kestavion_base::json::dump(body));
  if (!r) return std::unexpected(r.error());
  switch (r->status) {
    // The value returned is the new version, which the caller should keep for its next put.
    case 200: return r->parse(read_new_version);
    case 401: return simple<Error>(Error::Kind::Unauthorized);
    case 404: return simple<Error>(Error::Kind::NotFound);
    case 409: {
      auto conflict = r->parse(read_conflict);
      // A conflict whose body cannot be read is passed on as a Network error, since without the
      // server's version and payload there is nothing to merge.
      if (!conflict) return std::unexpected(conflict.error());
      // Carries the server's payload as well as its version, so the caller can merge and try again
      // without another fetch.
      return std::unexpected(Error{Error::Kind::VersionConflict, std::move(conflict->second), 0, conflict->first});
    }
    case 413: {
      // Stays 0 when the body is missing or does not parse. The limit is a detail, so the refusal
      // is still reported as PayloadTooLarge.
      std::uint64_t limit = 0;
      if (r->body) {
        if (auto l = wire::parse(*r->body, read_limit)) limit = *l;
      }
      return std::unexpected(Error{Error::Kind::PayloadTooLarge, {}, 0, limit});
    }
    default: return server_status<Error>(r->status, r->text());
  }
}

template <Side S>
auto BasicSyncClient<S>::init_account(const InitRequest& request) const -> std::expected<CreatedVault, Error>
  requires(S == Side::Dictionary)
{
  // Sends the user keys and the first vault's payload in one request, so there is no separate
  // create call on the dictionary side.
  auto r = send(http::Method::Post, "/sync/init", kestavion_base::json::dump(to_json(request)));
  if (!r) return std::unexpected(r.error());
  switch (r->status) {
    case 201: return r->parse([](const sj::Value& v) { return read_created(v, "struct InitResponse"); });
    case 401: return simple<Error>(Error::Kind::Unauthorized);
    // Uses a fixed text in place of the server's body. It stays a ServerStatus error, so callers
    // recognise this case by status 409 and not by a kind of its own.
    case 409: return server_status<Error>(409, "already initialized");
    default: return server_status<Error>(r->status, r->text());
  }
}

template <Side S>
auto BasicSyncClient<S>::create_vault(const CreateVaultRequest& request) const -> std::expected<CreatedVault, Error>
  requires(S == Side::Snippets)
{
  auto r = send(http::Method::Post, "/sync/vaults", kestavion_base::json::dump(to_json(request)));
  if (!r) return std::unexpected(r.error());
  switch (r->status) {
    // 201 is the one status taken as success; a 200 would go to the default case and become an
    // error.
    case 201: return r->parse([](const sj::Value& v) { return read_created(v, "struct CreateVaultResponse"); });
    case 401: return simple<Error>(Error::Kind::Unauthorized);
    case 409: {
      // Stays empty when the reply does not give a readable id. VaultExists is reported either
      // way, so callers must check the text before using it as a vault id.
      std::string id;
      if (r->body) {
        if (auto e = wire::parse(*r->body, read_existing)) id = std::move(*e);
      }
      return std::unexpected(Error{Error::Kind::VaultExists, std::move(id), 0, 0});
    }
    // Snippets build on the user keys that init_account uploads from the dictionary side, so that
    // setup has to come first.
    case 412: return simple<Error>(Error::Kind::RequiresUserKeys);
    default: return server_status<Error>(r->status, r->text());
  }
}

// The template members are defined in this source file, so other translation units link against
// these instantiations, and a further Side would need its own pair. Members whose requires clause
// does not hold are left out: init_account exists for the dictionary side and create_vault for
// snippets.
template struct BasicSyncClientError<Side::Dictionary>;
template struct BasicSyncClientError<Side::Snippets>;
template class BasicSyncClient<Side::Dictionary>;
template class BasicSyncClient<Side::Snippets>;

}  // namespace kestavion_dictionary::sync_client
