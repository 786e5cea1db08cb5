#pragma once
// The four personas the program carries in its own code, and the minimal run-time profile used
// when no persona can be activated.
#include "kestavion_persona/persona.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace kestavion_persona {

// The ids that count as built-in, in their fixed order.
inline constexpr std::array<std::string_view, 4> BUILTIN_STYLE_IDS = {"roh", "standard", "social-media",
                                                                      "email-de"};

// A fresh, caller-owned list of the four built-in personas in the order of BUILTIN_STYLE_IDS.
std::vector<Persona> builtin_personas();

// The values of the fallback run-time profile. It is not a Persona and belongs to no persona list;
// the persona runtime turns it into its ActivePersona (id "roh", name "RAW", stt provider
// "local_whisper", language de, rewrite disabled, user template "{raw}", temperature 0.0).
struct RawProfile {
  std::string id = "roh";
  std::string name = "RAW";
  std::string stt_provider = "local_whisper";
  std::vector<std::string> context_bias;
  std::string output_mode = "clipboard";
  std::string rewrite_model;
  std::string system_prompt;
  std::string user_template = "{raw}";
  std::vector<FewShotExample> few_shot;
  std::optional<std::uint32_t> max_tokens;
  float temperature = 0.0f;
  bool rewrite_enabled = false;
  SttLanguage stt_language = SttLanguage::De;

  bool operator==(const RawProfile&) const = default;
};

RawProfile builtin_raw_profile_values();

}  // namespace kestavion_persona
