/*
 * Checks how a persona becomes the pair used at run time: a flat snapshot of its values and a
 * rewriter. The rewriter depends on the persona's rewrite flag, its provider name and the stored
 * key, in that order, and ends as either mistral or no-op. Log capture shows which fallbacks were
 * taken on the way. The last test follows the values further, through a real request to a fake
 * local server, and compares the body that arrives.
 */
#include "kestavion_core/persona_runtime.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_testing/fake_api_server.hpp"

#include <gtest/gtest.h>

namespace klog = kestavion_base::log;
using kestavion_core::ActivePersona;
using kestavion_core::persona_runtime::activate;
using kestavion_core::persona_runtime::ActivationSources;
using kestavion_persona::Persona;
using kestavion_testing::FakeApiServer;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "kestavion_core::persona_runtime";

// Provider and flag vary by test; the other values are fixed. The snapshot checks and the request
// body in the last test repeat them literally, so a change here must be made there too.
Persona persona(std::string provider, bool enabled = true) {
  Persona p;
  p.persona = {"email-de", "E-Mail", "Beschreibung"};
  p.stt = {"voxtral", "ignored-model", kestavion_persona::SttLanguage::En, {"Kestavion", "Brief"}};
  p.rewrite.enabled = enabled;
  p.rewrite.provider = std::move(provider);
  p.rewrite.model = "mistral-small-latest";
  p.rewrite.system_prompt = "Schreibe eine E-Mail.";
  p.rewrite.user_template = "{raw}";
  p.rewrite.temperature = 0.2f;
  p.rewrite.max_tokens = 800;
  p.rewrite.few_shot = {{"hi", "Hallo,"}};
  p.output.mode = "sendinput";
  return p;
}

// Key and address are captured by value because the lambdas outlive the parameters. The default
// address serves tests that only choose a rewriter and send nothing.
ActivationSources with_key(std::optional<std::string> key, std::string base = "http://127.0.0.1:9/proxy") {
  return ActivationSources{[key] { return key; }, [base] { return base; }, {.request_timeout = 2s}};
}

}  // namespace

TEST(PersonaRuntime, ActivePersonaCopiesEveryValue) {
  const auto p = persona("mistral");
  const auto a = ActivePersona::from_persona(p);
  EXPECT_EQ(a.id, "email-de");
  EXPECT_EQ(a.name, "E-Mail");
  EXPECT_EQ(a.stt_provider, "voxtral");
  EXPECT_EQ(a.language, kestavion_persona::SttLanguage::En);
  EXPECT_EQ(a.context_bias, (std::vector<std::string>{"Kestavion", "Brief"}));
  EXPECT_TRUE(a.rewrite_enabled);
  EXPECT_EQ(a.rewrite_model, "mistral-small-latest");
  EXPECT_EQ(a.system_prompt, "Schreibe eine E-Mail.");
  EXPECT_EQ(a.user_template, "{raw}");
  // Exact comparison of floats is fine here because the value is copied, not calculated.
  EXPECT_EQ(a.temperature, 0.2f);
  EXPECT_EQ(a.max_tokens, 800u);
  EXPECT_EQ(a.few_shot, p.rewrite.few_shot);
  EXPECT_EQ(a.output_mode, "sendinput");

  // The raw profile shares the id "roh" with the first built-in persona but carries its own name,
  // "RAW" instead of "Roh".
  const auto raw = kestavion_core::builtin_raw_profile();
  EXPECT_EQ(raw.id, "roh");
  EXPECT_EQ(raw.name, "RAW");
  EXPECT_EQ(raw.stt_provider, "local_whisper");
  EXPECT_FALSE(raw.rewrite_enabled);
  EXPECT_EQ(raw.user_template, "{raw}");
  EXPECT_EQ(raw.output_mode, "clipboard");
}

TEST(PersonaRuntime, RewriterChoice) {
  struct Case {
    std::string provider;
    bool enabled;
    std::optional<std::string> key;
    std::string_view expected;
    std::vector<std::string_view> warnings;
  };
  // A disabled persona gets no-op without a warning, whatever its provider. Names are
  // case-sensitive, so "Mistral" is unknown. "ollama" continues as mistral and then needs a key as
  // well: without one it logs two warnings, the provider first and the key second. A key of blanks
  // counts as absent.
  const Case cases[] = {
      {"mistral", false, "k", "noop", {}},
      {"", true, "k", "noop", {}},
      {"noop", true, "k", "noop", {}},
      {"mistral", true, "k", "mistral", {}},
      {"Mistral", true, "k", "noop", {"unknown rewrite provider - using noop"}},
      {"ollama", true, "k", "mistral", {"persona uses deprecated 'ollama' provider - using Mistral as fallback"}},
      {"ollama", true, std::nullopt, "noop",
       {"persona uses deprecated 'ollama' provider - using Mistral as fallback",
        "mistral profile aktiviert, aber kein API-Key konfiguriert - Fallback auf Roh-Transkript"}},
      {"mistral", true, "   ", "noop", {"mistral profile aktiviert, aber kein API-Key konfiguriert - Fallback auf Roh-Transkript"}},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps warnings of earlier rows out of the comparison.
    klog::ScopedCapture cap;
    auto [active, rewriter] = activate(persona(c.provider, c.enabled), with_key(c.key));
    EXPECT_EQ(rewriter.provider_name(), c.expected) << c.provider;
    EXPECT_EQ(active.rewrite_enabled, c.enabled);  // the persona's own flag, whatever the rewriter
    std::vector<std::string> warnings;
    for (const auto& r : cap.records()) {
      // Other records are left out, such as the info line for a ready provider, which would break
      // the exact comparison below.
      if (r.level == klog::Level::Warn && r.target == kTarget) warnings.push_back(r.message);
    }
    // Comparing whole lists also fails on an extra warning or a different order.
    EXPECT_EQ(warnings, std::vector<std::string>(c.warnings.begin(), c.warnings.end())) << c.provider;
  }
}

TEST(PersonaRuntime, CloudRewriterKeepsTheKeyAsStoredAndUsesTheProxy) {
  FakeApiServer server;
  klog::ScopedCapture cap;
  // The blanks around the key are deliberate: they are ignored when deciding whether a key exists,
  // but the key itself must reach the rewriter untrimmed.
  auto [active, rewriter] = activate(persona("mistral"), with_key(" key ", server.proxy_url()));
  // Must hold before the mistral rewriter is used below, as a no-op rewriter has no key or address
  // to read.
  ASSERT_FALSE(rewriter.is_noop());
  EXPECT_EQ(rewriter.mistral_rewriter()->api_key(), " key ");
  EXPECT_EQ(rewriter.mistral_rewriter()->base_url(), server.proxy_url());
  EXPECT_TRUE(cap.contains(klog::Level::Info, "mistral provider ready", kTarget));
  // Filled by position, and the first three values are all strings, so swapping them would compile
  // and show only in the body below.
  kestavion_providers::RewriteSettings s{active.system_prompt, active.user_template, active.rewrite_model,
                                         active.temperature,   active.max_tokens,    active.few_shot};
  auto out = rewriter.rewrite(s, "text");
  ASSERT_TRUE(out) << out.error().display();
  // at(0) throws if no request arrived, which fails the test instead of reading past the end.
  const auto body = server.requests_to(FakeApiServer::kChatCompletions).at(0).body;
  // The example pair goes between the system prompt and the real text, which replaces {raw} in the
  // template. The float 0.2 must be printed as 0.2; widened to double it would read 0.20000000298.
  EXPECT_EQ(body,
            R"({"model":"mistral-small-latest","messages":[{"role":"system","content":"Schreibe eine E-Mail."},)"
            R"({"role":"user","content":"hi"},{"role":"assistant","content":"Hallo,"},{"role":"user","content":"text"}],)"
            R"("temperature":0.2,"max_tokens":800,"stream":false})");
  // The capture is still open, so records from the rewrite call are covered too. The search
  // includes the key's trailing blank, so the word "key" followed by something else does not
  // match.
  for (const auto& r : cap.records()) {
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find("key "), std::string::npos);
  }
}
