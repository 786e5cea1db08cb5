#pragma once
// The run-time form of the active persona and its rewriter.
//
//   auto [persona, rewriter] = kestavion_core::persona_runtime::activate(stored.clone());
//   // replace the shared ActivePersona first, then the shared ActiveRewriter
#include "kestavion_persona/persona.hpp"
#include "kestavion_providers/rewrite.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestavion_core {

// A flat, deep copy of a persona's values (description and speech model are not needed).
struct ActivePersona {
  std::string id;
  std::string name;
  std::string stt_provider;
  kestavion_persona::SttLanguage language = kestavion_persona::SttLanguage::Auto;
  std::vector<std::string> context_bias;
  bool rewrite_enabled = false;
  std::string rewrite_model;
  std::string system_prompt;
  std::string user_template;
  float temperature = 0.0f;
  std::optional<std::uint32_t> max_tokens;
  std::vector<kestavion_persona::FewShotExample> few_shot;
  std::string output_mode;

  static ActivePersona from_persona(const kestavion_persona::Persona& persona);

  bool operator==(const ActivePersona&) const = default;
};

// The profile used when no persona can be activated (id "roh", name "RAW", no rewrite); it goes
// with ActiveRewriter::noop().
ActivePersona builtin_raw_profile();

namespace persona_runtime {

// Where activation gets what it needs; the defaults read the settings and the environment.
struct ActivationSources {
  // The account API key as stored in the settings.
  std::function<std::optional<std::string>()> api_key;
  // The proxy base address; default proxy_base_url().
  std::function<std::string()> proxy_base;
  kestavion_providers::ChatTimings timings{};
};

// The persona's run-time values and its rewriter: no-op when rewriting is off or the provider is
// "" or "noop"; the cloud chat rewriter for "mistral" (and, with a warning, "ollama") when an
// account key is stored; otherwise no-op with a warning. Never fails.
std::pair<ActivePersona, kestavion_providers::ActiveRewriter> activate(const kestavion_persona::Persona& persona);
std::pair<ActivePersona, kestavion_providers::ActiveRewriter> activate(const kestavion_persona::Persona& persona,
                                                                       const ActivationSources& sources);

}  // namespace persona_runtime
}  // namespace kestavion_core
