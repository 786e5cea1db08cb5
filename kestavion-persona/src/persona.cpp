/*
 * Converts personas between their structs and JSON. Reading uses one function per nested object:
 * read_persona calls a reader for each section, and these share read_fields, which maps keys to
 * field indexes and applies the duplicate-key rule. Readers with required fields then check which
 * ones were seen. ReadOptions is handed down unchanged, so one duplicate rule holds for the whole
 * persona. The first error stops the reading and travels up as it is until persona_from_json turns
 * it into text. persona_to_json goes the other way and writes the keys the readers look for.
 */
#include "kestavion_persona/persona.hpp"

#include "persona_reader.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace kestavion_persona {

namespace sj = kestavion_base::strict_json;
using kestavion_base::json::ordered_json;

// The names must match those in parse_stt_language, since persona_to_json writes them and
// read_language reads them back.
std::string_view to_string(SttLanguage language) {
  switch (language) {
    case SttLanguage::De: return "de";
    case SttLanguage::En: return "en";
    case SttLanguage::Ru: return "ru";
    case SttLanguage::Auto: return "auto";
  }
  // Reached only by a value outside the enumerators, which is then treated as Auto.
  return "auto";
}

// The match is exact and case-sensitive: "DE" or "de-DE" gives nullopt, which read_language turns
// into an error.
std::optional<SttLanguage> parse_stt_language(std::string_view text) {
  if (text == "de") return SttLanguage::De;
  if (text == "en") return SttLanguage::En;
  if (text == "ru") return SttLanguage::Ru;
  if (text == "auto") return SttLanguage::Auto;
  return std::nullopt;
}

// Auto has no language to name, so it becomes nullopt and the caller can tell it from a fixed
// choice.
std::optional<std::string_view> request_language(SttLanguage language) {
  if (language == SttLanguage::Auto) return std::nullopt;
  return to_string(language);
}

// Stands for a persona without a rewrite section. It differs from a section that is present but
// empty: there read_rewrite starts from a plain RewriteConfig, and fields not given keep that
// struct's own defaults.
RewriteConfig RewriteConfig::absent() {
  RewriteConfig r;
  r.provider = "";
  r.user_template = "";
  r.temperature = 0.0f;
  return r;
}

namespace detail {
namespace {

using Result = std::expected<void, sj::Error>;

// Walks the members of one object and hands each member whose key is one of `names` to `read`
// with the field's index. Returns which fields were seen. A key given twice is refused at its
// second occurrence (Reject) or only its last occurrence is read (LastWins); other keys are ignored.
template <std::size_t N, class F>
std::expected<std::array<bool, N>, sj::Error> read_fields(const sj::Value& object,
                                                         const std::array<std::string_view, N>& names,
                                                         const ReadOptions& options, F&& read) {
  std::array<bool, N> seen{};
  const auto& members = object.members();
  auto index_of = [&](std::string_view key) -> std::size_t {
    for (std::size_t k = 0; k < N; ++k)
      if (names[k] == key) return k;
    // N is one past the last valid index and marks a key that is not in names.
    return N;
  };
  for (std::size_t m = 0; m < members.size(); ++m) {
    const auto k = index_of(members[m].key);
    if (k == N) continue;
    if (options.duplicates == DuplicateKeys::LastWins) {
      bool later = false;
      // Looks ahead for the same key and skips this member if one follows. For {"id": 1, "id":
      // "b"} the first member is passed over without a type check and only "b" is read.
      for (std::size_t n = m + 1; n < members.size(); ++n)
        if (members[n].key == members[m].key) later = true;
      if (later) continue;
    } else if (seen[k]) {
      // The error is raised before the second value is read, so a repeated key is reported even if
      // that value is malformed for its field.
      return std::unexpected(sj::duplicate_field(names[k], members[m].key_end));
    }
    seen[k] = true;
    // Members are read in document order and the first failure ends the walk. Callers test for
    // missing fields only afterwards, so a wrong type is reported ahead of a missing field.
    if (auto r = read(k, members[m].value); !r) return std::unexpected(r.error());
  }
  return seen;
}

std::expected<std::string, sj::Error> read_text(const sj::Value& v) {
  if (!v.is_string()) return std::unexpected(sj::invalid_type(v, "a string"));
  return v.as_string();
}

Result read_text_into(const sj::Value& v, std::string& out) {
  auto s = read_text(v);
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

Result read_text_list(const sj::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return std::unexpected(sj::invalid_type(v, "a sequence"));
  // The list is built aside and moved to out at the end, so a failing element leaves out as it
  // was.
  std::vector<std::string> list;
  list.reserve(v.items().size());
  for (const auto& item : v.items()) {
    auto s = read_text(item);
    if (!s) return std::unexpected(s.error());
    list.push_back(std::move(*s));
  }
  out = std::move(list);
  return {};
}

Result read_language(const sj::Value& v, const ReadOptions& options, SttLanguage& out) {
  if (!v.is_string()) {
    // Only the wording of the expected type depends on the source format; a table or map is
    // refused here as well.
    return std::unexpected(sj::invalid_type(v, options.toml ? "string or table" : "string or map"));
  }
  auto lang = parse_stt_language(v.as_string());
  if (!lang) return std::unexpected(sj::unknown_variant(v, "one of `de`, `en`, `ru`, `auto`"));
  out = *lang;
  return {};
}

// Narrows to 32 bits, so a value such as 0.7 is rounded to the nearest float.
Result read_temperature(const sj::Value& v, float& out) {
  if (!v.is_number()) return std::unexpected(sj::invalid_type(v, "f32"));
  out = static_cast<float>(v.as_double());
  return {};
}

Result read_max_tokens(const sj::Value& v, std::optional<std::uint32_t>& out) {
  // An explicit null means no limit is set, the same as leaving the key out. persona_to_json
  // writes null for an empty optional, so this branch is needed to read its output.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (v.kind() == sj::Kind::UInt) {
    // Checked before the cast, which would otherwise wrap: 4294967296 would become 0.
    if (v.as_uint() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(sj::invalid_value(v, "u32"));
    }
    out = static_cast<std::uint32_t>(v.as_uint());
    return {};
  }
  // A negative integer has the right type but a wrong value, so -1 gives "invalid value" while a
  // string gives "invalid type".
  if (v.kind() == sj::Kind::NegInt) return std::unexpected(sj::invalid_value(v, "u32"));
  return std::unexpected(sj::invalid_type(v, "u32"));
}

std::expected<PersonaMeta, sj::Error> read_meta(const sj::Value& v, const ReadOptions& options) {
  if (!v.is_object()) return std::unexpected(sj::invalid_type(v, "struct PersonaMeta"));
  // Required names come first, because the check after reading covers only indexes 0 and 1;
  // description may be missing. The order must also match the switch below.
  static constexpr std::array<std::string_view, 3> names = {"id", "name", "description"};
  PersonaMeta meta;
  auto seen = read_fields(v, names, options, [&](std::size_t k, const sj::Value& value) -> Result {
    switch (k) {
      case 0: return read_text_into(value, meta.id);
      case 1: return read_text_into(value, meta.name);
      default: return read_text_into(value, meta.description);
    }
  });
  if (!seen) return std::unexpected(seen.error());
  for (std::size_t k = 0; k < 2; ++k)
    if (!(*seen)[k]) return std::unexpected(sj::missing_field(names[k], v.end()));
  return meta;
}

std::expected<SttConfig, sj::Error> read_stt(const sj::Value& v, const ReadOptions& options) {
  if (!v.is_object()) return std::unexpected(sj::invalid_type(v, "struct SttConfig"));
  static constexpr std::array<std::string_view, 4> names = {"provider", "model", "language", "context_bias"};
  SttConfig stt;
  auto seen = read_fields(v, names, options, [&](std::size_t k, const sj::Value& value) -> Result {
    switch (k) {
      case 0: return read_text_into(value, stt.provider);
      case 1: return read_text_into(value, stt.model);
      case 2: return read_language(value, options, stt.language);
      default: return read_text_list(value, stt.context_bias);
    }
  });
  if (!seen) return std::unexpected(seen.error());
  // Provider, model and language are required; context_bias, the last name, may be left out.
  for (std::size_t k = 0; k < 3; ++k)
    if (!(*seen)[k]) return std::unexpected(sj::missing_field(names[k], v.end()));
  return stt;
}

std::expected<FewShotExample, sj::Error> read_pair(const sj::Value& v, const ReadOptions& options) {
  if (!v.is_object()) return std::unexpected(sj::invalid_type(v, "struct FewShotExample"));
  static constexpr std::array<std::string_view, 2> names = {"user", "assistant"};
  FewShotExample pair;
  auto seen = read_fields(v, names, options, [&](std::size_t k, const sj::Value& value) -> Result {
    // With two names, index 0 is user and anything else is assistant.
    return read_text_into(value, k == 0 ? pair.user : pair.assistant);
  });
  if (!seen) return std::unexpected(seen.error());
  for (std::size_t k = 0; k < 2; ++k)
    if (!(*seen)[k]) return std::unexpected(sj::missing_field(names[k], v.end()));
  return pair;
}

Result read_pairs(const sj::Value& v, const ReadOptions& options, std::vector<FewShotExample>& out) {
  if (!v.is_array()) return std::unexpected(sj::invalid_type(v, "a sequence"));
  std::vector<FewShotExample> pairs;
  pairs.reserve(v.items().size());
  for (const auto& item : v.items()) {
    // A single bad pair fails the whole list, and out keeps its earlier content.
    auto p = read_pair(item, options);
    if (!p) return std::unexpected(p.error());
    pairs.push_back(std::move(*p));
  }
  out = std::move(pairs);
  return {};
}

std::expected<RewriteConfig, sj::Error> read_rewrite(const sj::Value& v, const ReadOptions& options) {
  if (!v.is_object()) return std::unexpected(sj::invalid_type(v, "struct RewriteConfig"));
  // The indexes are the case numbers in the switch, so a new name needs its own case; otherwise it
  // falls into default and is read as few_shot.
  static constexpr std::array<std::string_view, 8> names = {
      "enabled", "provider", "model", "system_prompt", "user_template", "temperature", "max_tokens", "few_shot"};
  RewriteConfig rw;
  auto seen = read_fields(v, names, options, [&](std::size_t k, const sj::Value& value) -> Result {
    switch (k) {
      case 0:
        if (!value.is_bool()) return std::unexpected(sj::invalid_type(value, "a boolean"));
        rw.enabled = value.as_bool();
        return {};
      case 1: return read_text_into(value, rw.provider);
      case 2: return read_text_into(value, rw.model);
      case 3: return read_text_into(value, rw.system_prompt);
      case 4: return read_text_into(value, rw.user_template);
      case 5: return read_temperature(value, rw.temperature);
      case 6: return read_max_tokens(value, rw.max_tokens);
      default: return read_pairs(value, options, rw.few_shot);
    }
  });
  if (!seen) return std::unexpected(seen.error());
  // No field is required here: what the object does not give keeps its RewriteConfig default.
  return rw;
}

std::expected<OutputConfig, sj::Error> read_output(const sj::Value& v, const ReadOptions& options) {
  if (!v.is_object()) return std::unexpected(sj::invalid_type(v, "struct OutputConfig"));
  static constexpr std::array<std::string_view, 1> names = {"mode"};
  OutputConfig out;
  auto seen = read_fields(v, names, options, [&](std::size_t, const sj::Value& value) -> Result {
    return read_text_into(value, out.mode);
  });
  if (!seen) return std::unexpected(seen.error());
  // A missing mode is no error; the default of OutputConfig stays.
  return out;
}

}  // namespace

std::expected<Persona, sj::Error> read_persona(const sj::Value& v, const ReadOptions& options) {
  if (!v.is_object()) return std::unexpected(sj::invalid_type(v, "struct Persona"));
  static constexpr std::array<std::string_view, 4> names = {"persona", "stt", "rewrite", "output"};
  Persona p;
  // Set before reading, so it remains only when the object has no rewrite key; a rewrite section
  // replaces it as a whole.
  p.rewrite = RewriteConfig::absent();
  auto seen = read_fields(v, names, options, [&](std::size_t k, const sj::Value& value) -> Result {
    switch (k) {
      case 0: {
        auto meta = read_meta(value, options);
        if (!meta) return std::unexpected(meta.error());
        p.persona = std::move(*meta);
        return {};
      }
      case 1: {
        auto stt = read_stt(value, options);
        if (!stt) return std::unexpected(stt.error());
        p.stt = std::move(*stt);
        return {};
      }
      case 2: {
        auto rw = read_rewrite(value, options);
        if (!rw) return std::unexpected(rw.error());
        p.rewrite = std::move(*rw);
        return {};
      }
      default: {
        auto out = read_output(value, options);
        if (!out) return std::unexpected(out.error());
        p.output = std::move(*out);
        return {};
      }
    }
  });
  if (!seen) return std::unexpected(seen.error());
  // Persona and stt are required, rewrite and output are optional. The error position is the end
  // of the object, as there is no member to point at.
  for (std::size_t k = 0; k < 2; ++k)
    if (!(*seen)[k]) return std::unexpected(sj::missing_field(names[k], v.end()));
  return p;
}

}  // namespace detail

std::expected<Persona, std::string> persona_from_json(const sj::Value& value, DuplicateKeys duplicates) {
  auto p = detail::read_persona(value, detail::ReadOptions{duplicates, false});
  if (!p) return std::unexpected(p.error().display());
  return std::move(*p);
}

std::expected<Persona, std::string> persona_from_json_text(std::string_view text, DuplicateKeys duplicates) {
  // The readers copy text into the persona's own strings, so the result outlives doc.
  auto doc = sj::parse(text);
  if (!doc) return std::unexpected(doc.error().display());
  return persona_from_json(*doc, duplicates);
}

namespace {

// JSON has no infinity, and a null temperature is refused on reading. A temperature beyond the
// 32-bit range (a server value read as infinite) is written as a number beyond that range, which
// reads back as the same infinity; NaN (possible only from a TOML file) is written the same way,
// so the record reads back and its temperature stays non-finite.
ordered_json temperature_json(float t) {
  if (std::isfinite(t)) return ordered_json(kestavion_base::json::f32(t));
  // The largest finite float is about 3.4e38, so 1e39 is still an ordinary JSON number but lies
  // beyond the 32-bit range. The sign bit is used because it also gives an answer for NaN, where a
  // comparison with 0 would be false.
  return ordered_json(std::signbit(t) ? -1e39 : 1e39);
}

}  // namespace

// Writes all four sections and each of their fields, even those at default values. Reading the
// output back therefore does not depend on RewriteConfig::absent() or on the struct defaults.
ordered_json persona_to_json(const Persona& p) {
  ordered_json few_shot = ordered_json::array();
  for (const auto& pair : p.rewrite.few_shot) {
    few_shot.push_back(ordered_json{{"user", pair.user}, {"assistant", pair.assistant}});
  }
  ordered_json context_bias = ordered_json::array();
  for (const auto& term : p.stt.context_bias) context_bias.push_back(term);

  ordered_json j = ordered_json::object();
  j["persona"] = ordered_json{{"id", p.persona.id}, {"name", p.persona.name}, {"description", p.persona.description}};
  j["stt"] = ordered_json{{"provider", p.stt.provider},
                          {"model", p.stt.model},
                          {"language", std::string(to_string(p.stt.language))},
                          {"context_bias", std::move(context_bias)}};
  ordered_json rw = ordered_json::object();
  rw["enabled"] = p.rewrite.enabled;
  rw["provider"] = p.rewrite.provider;
  rw["model"] = p.rewrite.model;
  rw["system_prompt"] = p.rewrite.system_prompt;
  rw["user_template"] = p.rewrite.user_template;
  rw["temperature"] = temperature_json(p.rewrite.temperature);
  // The key is present in both cases, with null for no limit, which read_max_tokens turns back
  // into an empty optional.
  rw["max_tokens"] = p.rewrite.max_tokens ? ordered_json(*p.rewrite.max_tokens) : ordered_json(nullptr);
  rw["few_shot"] = std::move(few_shot);
  j["rewrite"] = std::move(rw);
  j["output"] = ordered_json{{"mode", p.output.mode}};
  return j;
}

}  // namespace kestavion_persona
