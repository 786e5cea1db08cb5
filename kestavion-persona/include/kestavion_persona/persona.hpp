#pragma once
// The persona record: how one dictation is handled (speech-to-text language and hint terms, the
// optional rewrite by a cloud chat model, the output mode). The same record is read from TOML
// persona files, from the `config` objects of the persona server and from the persona cache's JSON.
//
//   auto p = kestavion_persona::parse_persona_toml(text);        // std::expected<Persona, std::string>
//   auto j = kestavion_persona::persona_to_json(*p);             // ordered JSON, every key written
//   auto q = kestavion_persona::persona_from_json(value, kestavion_persona::DuplicateKeys::LastWins);
#include "kestavion_base/json.hpp"
#include "kestavion_base/strict_json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_persona {

// The language named in the speech-to-text request; stored as "de", "en", "ru" or "auto".
enum class SttLanguage { De, En, Ru, Auto };

std::string_view to_string(SttLanguage language);
// Exact, case-sensitive match of the four stored names.
std::optional<SttLanguage> parse_stt_language(std::string_view text);
// The language sent with a speech-to-text request: "de", "en", "ru", or none for auto.
std::optional<std::string_view> request_language(SttLanguage language);

struct PersonaMeta {
  std::string id;
  std::string name;
  std::string description;

  bool operator==(const PersonaMeta&) const = default;
};

struct SttConfig {
  std::string provider;
  std::string model;
  SttLanguage language = SttLanguage::Auto;
  std::vector<std::string> context_bias;

  bool operator==(const SttConfig&) const = default;
};

// One example pair: a user message followed by an assistant message in the chat request.
struct FewShotExample {
  std::string user;
  std::string assistant;

  bool operator==(const FewShotExample&) const = default;
};

// Default-constructed: the defaults of a present `rewrite` part whose keys are missing.
struct RewriteConfig {
  bool enabled = false;
  std::string provider = "noop";
  std::string model;
  std::string system_prompt;
  std::string user_template = "{raw}";
  float temperature = 0.2f;
  std::optional<std::uint32_t> max_tokens;
  std::vector<FewShotExample> few_shot;

  // The settings of a persona without any `rewrite` part: provider "", user template "",
  // temperature 0.0, disabled.
  static RewriteConfig absent();

  bool operator==(const RewriteConfig&) const = default;
};

// `mode`: "sendinput" types, "both" types and pastes when typing fails, anything else pastes.
struct OutputConfig {
  std::string mode = "clipboard";

  bool operator==(const OutputConfig&) const = default;
};

struct Persona {
  PersonaMeta persona;
  SttConfig stt;
  RewriteConfig rewrite;
  OutputConfig output;

  // Deep copy of every text, list and value (a Persona owns all its data, so this is a plain copy).
  Persona clone() const { return *this; }

  bool operator==(const Persona&) const = default;
};

// ---- Reading -------------------------------------------------------------------------------
// Every form applies the same rules: keys matched exactly, unknown keys ignored, `persona` and
// `stt` (and their required fields) must be present, defaults for the rest. Messages have the
// shapes "missing field `x`", "duplicate field `x`", "invalid type: ..., expected ...",
// "invalid value: ..., expected u32", "unknown variant `x`, expected one of `de`, `en`, `ru`, `auto`",
// followed by " at line L column C".

// How a key given twice in one object is treated: the persona cache refuses it, the server's
// `config` objects take the last occurrence.
enum class DuplicateKeys { Reject, LastWins };

std::expected<Persona, std::string> persona_from_json(const kestavion_base::strict_json::Value& value,
                                                      DuplicateKeys duplicates = DuplicateKeys::Reject);
// Parses the text strictly first (trailing text, nesting depth) and then reads the persona.
std::expected<Persona, std::string> persona_from_json_text(std::string_view text,
                                                           DuplicateKeys duplicates = DuplicateKeys::Reject);

// The largest persona document read (a built-in persona takes about 5 KiB).
inline constexpr std::size_t kMaxPersonaFileBytes = 1024 * 1024;

// A whole TOML document; syntax errors carry the TOML reader's message with its position. A text
// above kMaxPersonaFileBytes or nested too deeply is refused before it is parsed.
std::expected<Persona, std::string> parse_persona_toml(std::string_view text);

// ---- Writing -------------------------------------------------------------------------------

// The JSON object with every key, parts and fields in declaration order; `max_tokens` null when
// absent; `temperature` in the shortest form that reads back to the same 32-bit float.
kestavion_base::json::ordered_json persona_to_json(const Persona& persona);

// The TOML document: tables persona, stt, rewrite (few-shot pairs as [[rewrite.few_shot]]),
// output; every key written except an absent `max_tokens`; arrays of two or more values one per
// line. The error case exists for writer failures and does not occur for valid UTF-8 records.
std::expected<std::string, std::string> persona_to_toml(const Persona& persona);

}  // namespace kestavion_persona
