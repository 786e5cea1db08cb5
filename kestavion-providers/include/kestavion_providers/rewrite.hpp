#pragma once
// The chat rewriter: one rewrite or translation of a dictated text through the proxy's
// "/chat/completions" endpoint.
//
//   ActiveRewriter r = ActiveRewriter::mistral(*MistralRewriter::create(proxy_base_url(), key));
//   auto out = r.rewrite(settings, raw);     // blocks; Network error on any failure
//   r.provider_name();                        // "noop" or "mistral"
#include "kestavion_base/http.hpp"
#include "kestavion_base/json.hpp"
#include "kestavion_base/stt_error.hpp"
#include "kestavion_persona/persona.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_providers {

using kestavion_persona::FewShotExample;

// Used when the settings name no model (blank after trimming).
inline constexpr std::string_view DEFAULT_REWRITE_MODEL = "ministral-8b-latest";

// What one chat request is made of (chosen by the pipeline: the persona's values or the
// translation settings).
struct RewriteSettings {
  std::string system_prompt;
  std::string user_template;  // "{raw}" stands for the text
  std::string model;          // blank: DEFAULT_REWRITE_MODEL
  float temperature = 0.0f;
  std::optional<std::uint32_t> max_tokens;
  std::vector<FewShotExample> few_shot;
};

// Every "{raw}" of the template replaced by the text.
std::string fill_user_template(std::string_view user_template, std::string_view text);

// The request body, keys in order: model, messages (system, few-shot user/assistant pairs, the
// final user message), temperature (shortest 32-bit form; null when not finite), max_tokens
// (only when set), stream false.
kestavion_base::json::ordered_json chat_request_body(const RewriteSettings& settings, std::string_view text);

// The content of the first choice, or "" when there are no choices; not trimmed. Errors are the
// reader's texts ("missing field `choices` at line 1 column 2").
std::expected<std::string, std::string> parse_chat_response(std::string_view body);

struct ChatTimings {
  std::chrono::milliseconds request_timeout{60'000};
};

// The cloud chat rewriter.
class MistralRewriter {
 public:
  // Builds its own HTTP client (time-out, the proxy's default headers). The address and key are
  // kept as given. Fails with the client's construction error text.
  static std::expected<MistralRewriter, std::string> create(std::string base_url, std::string api_key,
                                                            ChatTimings timings = {});

  // One attempt, never retried. Errors are always Network: "POST {url}: {error}",
  // "mistral {status}: {body}", "parse chat: {error}" (a quoted body or value shortened to about
  // 1 KiB). Blocks the calling thread.
  std::expected<std::string, kestavion_base::SttError> rewrite(const RewriteSettings& settings,
                                                               std::string_view text) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& api_key() const { return api_key_; }

 private:
  MistralRewriter(std::string base_url, std::string api_key, kestavion_base::http::Client client)
      : base_url_(std::move(base_url)), api_key_(std::move(api_key)), client_(std::move(client)) {}
  std::string base_url_;
  std::string api_key_;
  kestavion_base::http::Client client_;
};

// No rewriting, or the cloud chat rewriter.
class ActiveRewriter {
 public:
  static ActiveRewriter noop() { return ActiveRewriter(std::nullopt); }
  static ActiveRewriter mistral(MistralRewriter rewriter) { return ActiveRewriter(std::move(rewriter)); }

  bool is_noop() const { return !mistral_; }
  // "noop" or "mistral", as the pipeline's state reports it.
  std::string_view provider_name() const { return mistral_ ? "mistral" : "noop"; }
  const MistralRewriter* mistral_rewriter() const { return mistral_ ? &*mistral_ : nullptr; }

  // The model's trimmed answer. The no-op rewriter gives the text back unchanged.
  std::expected<std::string, kestavion_base::SttError> rewrite(const RewriteSettings& settings,
                                                               std::string_view text) const;

 private:
  explicit ActiveRewriter(std::optional<MistralRewriter> m) : mistral_(std::move(m)) {}
  std::optional<MistralRewriter> mistral_;
};

}  // namespace kestavion_providers
