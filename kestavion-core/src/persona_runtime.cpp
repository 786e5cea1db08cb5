#include "kestavion_core/persona_runtime.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_base/utf.hpp"
#include "kestavion_core/config.hpp"
#include "kestavion_llm_mistral/proxy.hpp"
#include "kestavion_persona/builtins.hpp"

namespace kestavion_core {
namespace {

namespace klog = kestavion_base::log;
using kestavion_providers::ActiveRewriter;

constexpr std::string_view kTarget = "kestavion_core::persona_runtime";

ActiveRewriter cloud_rewriter(const kestavion_persona::Persona& persona, const persona_runtime::ActivationSources& sources) {
  const auto key = sources.api_key ? sources.api_key() : config::load_config().cloud.kestavion_api_key;
  if (!key || kestavion_base::utf::is_blank(*key)) {
    klog::warn(kTarget, "mistral profile aktiviert, aber kein API-Key konfiguriert - Fallback auf Roh-Transkript",
               {{"persona", persona.persona.id}});
    return ActiveRewriter::noop();
  }
  const std::string base = sources.proxy_base ? sources.proxy_base() : kestavion_llm_mistral::proxy_base_url();
  auto rewriter = kestavion_providers::MistralRewriter::create(base, *key, sources.timings);
  if (!rewriter) {
    klog::warn(kTarget, "mistral provider init failed - using noop fallback", {{"error", rewriter.error()}});
    return ActiveRewriter::noop();
  }
  klog::info(kTarget, "mistral provider ready", {{"persona", persona.persona.id}});
  return ActiveRewriter::mistral(std::move(*rewriter));
}

}  // namespace

ActivePersona ActivePersona::from_persona(const kestavion_persona::Persona& p) {
  return ActivePersona{p.persona.id,           p.persona.name,       p.stt.provider,
                       p.stt.language,         p.stt.context_bias,   p.rewrite.enabled,
                       p.rewrite.model,        p.rewrite.system_prompt, p.rewrite.user_template,
                       p.rewrite.temperature,  p.rewrite.max_tokens, p.rewrite.few_shot,
                       p.output.mode};
}

ActivePersona builtin_raw_profile() {
  const auto v = kestavion_persona::builtin_raw_profile_values();
  return ActivePersona{v.id,           v.name,          v.stt_provider,  v.stt_language, v.context_bias,
                       v.rewrite_enabled, v.rewrite_model, v.system_prompt, v.user_template, v.temperature,
                       v.max_tokens,   v.few_shot,      v.output_mode};
}

namespace persona_runtime {

std::pair<ActivePersona, ActiveRewriter> activate(const kestavion_persona::Persona& persona) {
  return activate(persona, ActivationSources{});
}

std::pair<ActivePersona, ActiveRewriter> activate(const kestavion_persona::Persona& persona,
                                                  const ActivationSources& sources) {
  ActivePersona active = ActivePersona::from_persona(persona);
  if (!persona.rewrite.enabled) return {std::move(active), ActiveRewriter::noop()};
  const auto& provider = persona.rewrite.provider;
  if (provider.empty() || provider == "noop") return {std::move(active), ActiveRewriter::noop()};
  if (provider == "ollama") {
    klog::warn(kTarget, "persona uses deprecated 'ollama' provider - using Mistral as fallback",
               {{"persona", persona.persona.id}});
  } else if (provider != "mistral") {
    klog::warn(kTarget, "unknown rewrite provider - using noop", {{"provider", provider}});
    return {std::move(active), ActiveRewriter::noop()};
  }
  return {std::move(active), cloud_rewriter(persona, sources)};
}

}  // namespace persona_runtime
}  // namespace kestavion_core
