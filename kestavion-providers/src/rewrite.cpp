#include "kestavion_providers/rewrite.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_base/strict_json.hpp"
#include "kestavion_base/utf.hpp"
#include "kestavion_llm_mistral/proxy.hpp"

#include <fmt/format.h>

#include <cmath>

namespace kestavion_providers {
namespace {

namespace http = kestavion_base::http;
namespace sj = kestavion_base::strict_json;
namespace klog = kestavion_base::log;
using kestavion_base::SttError;
using ordered_json = kestavion_base::json::ordered_json;

constexpr std::string_view kTarget = "kestavion_llm_mistral";

ordered_json message(std::string_view role, std::string_view content) {
  ordered_json m = ordered_json::object();
  m["role"] = role;
  m["content"] = content;
  return m;
}

// Finds the single member `key` of an object; duplicate keys are refused.
std::expected<const sj::Value*, sj::Error> member(const sj::Value& obj, std::string_view key) {
  const sj::Value* found = nullptr;
  for (const auto& m : obj.members()) {
    if (m.key != key) continue;
    if (found) return std::unexpected(sj::duplicate_field(key, m.key_end));
    found = &m.value;
  }
  return found;
}

std::expected<std::string, sj::Error> read_response(const sj::Value& doc) {
  if (!doc.is_object()) return std::unexpected(sj::invalid_type(doc, "struct ChatResponse"));
  auto choices = member(doc, "choices");
  if (!choices) return std::unexpected(choices.error());
  if (!*choices) return std::unexpected(sj::missing_field("choices", doc.end()));
  if (!(*choices)->is_array()) return std::unexpected(sj::invalid_type(**choices, "a sequence"));
  std::optional<std::string> first;
  for (const auto& choice : (*choices)->items()) {
    if (!choice.is_object()) return std::unexpected(sj::invalid_type(choice, "struct Choice"));
    auto msg = member(choice, "message");
    if (!msg) return std::unexpected(msg.error());
    if (!*msg) return std::unexpected(sj::missing_field("message", choice.end()));
    if (!(*msg)->is_object()) return std::unexpected(sj::invalid_type(**msg, "struct ChatMessageOut"));
    auto content = member(**msg, "content");
    if (!content) return std::unexpected(content.error());
    if (!*content) return std::unexpected(sj::missing_field("content", (*msg)->end()));
    if (!(*content)->is_string()) return std::unexpected(sj::invalid_type(**content, "a string"));
    if (!first) first = (*content)->as_string();
  }
  return first.value_or(std::string());
}

}  // namespace

std::string fill_user_template(std::string_view user_template, std::string_view text) {
  constexpr std::string_view kRaw = "{raw}";
  std::string out;
  size_t pos = 0;
  while (true) {
    const auto hit = user_template.find(kRaw, pos);
    if (hit == std::string_view::npos) break;
    out.append(user_template.substr(pos, hit - pos));
    out.append(text);
    pos = hit + kRaw.size();
  }
  out.append(user_template.substr(pos));
  return out;
}

ordered_json chat_request_body(const RewriteSettings& settings, std::string_view text) {
  ordered_json body = ordered_json::object();
  body["model"] = kestavion_base::utf::is_blank(settings.model) ? std::string(DEFAULT_REWRITE_MODEL) : settings.model;
  ordered_json messages = ordered_json::array();
  messages.push_back(message("system", settings.system_prompt));
  for (const auto& shot : settings.few_shot) {
    messages.push_back(message("user", fill_user_template(settings.user_template, shot.user)));
    messages.push_back(message("assistant", shot.assistant));
  }
  messages.push_back(message("user", fill_user_template(settings.user_template, text)));
  body["messages"] = std::move(messages);
  if (std::isfinite(settings.temperature)) {
    body["temperature"] = kestavion_base::json::f32(settings.temperature);
  } else {
    body["temperature"] = nullptr;
  }
  if (settings.max_tokens) body["max_tokens"] = *settings.max_tokens;
  body["stream"] = false;
  return body;
}

std::expected<std::string, std::string> parse_chat_response(std::string_view body) {
  auto doc = sj::parse(body);
  if (!doc) return std::unexpected(doc.error().display());
  auto content = read_response(*doc);
  if (!content) return std::unexpected(content.error().display());
  return *content;
}

std::expected<MistralRewriter, std::string> MistralRewriter::create(std::string base_url, std::string api_key,
                                                                    ChatTimings timings) {
  auto client = http::Client::build(
      {.default_headers = kestavion_llm_mistral::default_headers(), .timeout = timings.request_timeout});
  if (!client) return std::unexpected(client.error().display());
  return MistralRewriter(std::move(base_url), std::move(api_key), std::move(*client));
}

std::expected<std::string, SttError> MistralRewriter::rewrite(const RewriteSettings& settings, std::string_view text) const {
  const std::string url = base_url_ + "/chat/completions";
  const auto body = chat_request_body(settings, text);
  klog::debug(kTarget, "mistral rewrite", {{"url", url}, {"model", body["model"].get<std::string>()}});

  http::Request req{.method = http::Method::Post, .url = url};
  req.headers.push_back({"Authorization", "Bearer " + api_key_});
  req.body = http::JsonBody{kestavion_base::json::dump(body)};
  auto res = client_.send(req);
  if (!res) return std::unexpected(SttError::network(fmt::format("POST {}: {}", url, res.error().display())));
  if (!res->success()) {
    return std::unexpected(SttError::network(fmt::format("mistral {}: {}", res->status_text(), res->quoted_body())));
  }
  auto raw = res->text();
  if (!raw) return std::unexpected(SttError::network("parse chat: " + raw.error()));
  auto content = parse_chat_response(*raw);
  // The reader's text may quote a value of the answer.
  if (!content) return std::unexpected(SttError::network("parse chat: " + http::shorten_for_message(content.error())));
  std::string answer(kestavion_base::utf::trim(*content));
  klog::info(kTarget, "mistral rewrite complete", {{"len", answer.size()}});
  return answer;
}

std::expected<std::string, SttError> ActiveRewriter::rewrite(const RewriteSettings& settings, std::string_view text) const {
  if (!mistral_) return std::string(text);
  return mistral_->rewrite(settings, text);
}

}  // namespace kestavion_providers
