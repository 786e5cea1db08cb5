/*
 * Uploads a WAV recording to the speech-to-text endpoint as a multipart form and turns the JSON
 * answer into a Transcription. The constructor works out whether the account status address shares
 * the endpoint's origin, and keep_warm acts on that result. transcribe checks and encodes the
 * audio, then transcribe_wav sends it, retries once if no answer came, checks the status and
 * parses the body, in that order. The warm-up methods use the same endpoint address as the upload,
 * so the connection they open or ask about is one it can use.
 */
#include "kestavion_llm_mistral/voxtral.hpp"

#include "kestavion_audio/wav.hpp"
#include "kestavion_base/log.hpp"
#include "kestavion_base/strict_json.hpp"
#include "kestavion_base/utf.hpp"
#include "kestavion_llm_mistral/proxy.hpp"
#include "kestavion_platform/api_base.hpp"

#include <fmt/format.h>

#include <thread>

namespace kestavion_llm_mistral {
namespace {

namespace http = kestavion_base::http;
namespace sj = kestavion_base::strict_json;
namespace klog = kestavion_base::log;
using kestavion_base::SttError;

constexpr std::string_view kTarget = "kestavion_llm_mistral";

// The answer before trimming and language lookup; language is empty both for a missing key and for
// null.
struct VoxtralResponse {
  std::string text;
  std::optional<std::string> language;
};

// {text: string (required), language: string or null (optional)}; other keys ignored.
std::expected<VoxtralResponse, std::string> parse_response(std::string_view body) {
  auto doc = sj::parse(body);
  if (!doc) return std::unexpected(doc.error().display());
  if (!doc->is_object()) return std::unexpected(sj::invalid_type(*doc, "struct VoxtralResponse").display());
  VoxtralResponse r;
  bool has_text = false, has_language = false;
  // Members are checked in order, so the first fault met is the one reported; a missing text is
  // known only after the loop.
  for (const auto& m : doc->members()) {
    if (m.key == "text") {
      if (has_text) return std::unexpected(sj::duplicate_field("text", m.key_end).display());
      if (!m.value.is_string()) return std::unexpected(sj::invalid_type(m.value, "a string").display());
      r.text = m.value.as_string();
      has_text = true;
    } else if (m.key == "language") {
      if (has_language) return std::unexpected(sj::duplicate_field("language", m.key_end).display());
      if (m.value.is_string()) {
        r.language = m.value.as_string();
      } else if (!m.value.is_null()) {
        return std::unexpected(sj::invalid_type(m.value, "a string").display());
      }
      // Set for null too, so a null language followed by a second language key is still refused as
      // a duplicate.
      has_language = true;
    }
  }
  if (!has_text) return std::unexpected(sj::missing_field("text", doc->end()).display());
  return r;
}

}  // namespace

std::expected<SttLanguage, std::string> parse_stt_language(std::string_view text) {
  // Only case is evened out, not white space: "DE" matches, "de " does not. The error quotes the
  // lowered form, so "FR" is reported as "fr".
  const auto t = kestavion_base::utf::ascii_lower(text);
  if (t.empty() || t == "auto") return SttLanguage::Auto;
  if (t == "de" || t == "german" || t == "deutsch") return SttLanguage::De;
  if (t == "en" || t == "english") return SttLanguage::En;
  if (t == "ru" || t == "russian" || t == "russisch") return SttLanguage::Ru;
  return std::unexpected(fmt::format("unsupported language code: {}", t));
}

std::expected<VoxtralProvider, SttError> VoxtralProvider::create(std::string base_url, std::string api_key,
                                                                 VoxtralTimings timings) {
  auto client = http::Client::build({.default_headers = default_headers(), .timeout = timings.request_timeout});
  if (!client) return std::unexpected(SttError::other(client.error().display()));
  return VoxtralProvider(std::move(base_url), std::move(api_key), std::move(*client), timings);
}

VoxtralProvider::VoxtralProvider(std::string base_url, std::string api_key, http::Client client, VoxtralTimings timings)
    : base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      model_(VOXTRAL_MODEL),
      client_(std::move(client)),
      timings_(timings) {
  // Trailing slashes go first so that the joined status address has a single slash before
  // "account". When the origins differ, status_url_ stays empty.
  std::string api = kestavion_platform::api_base::api_base_from_env(builtin_api_base_url(), kTarget);
  while (api.ends_with('/')) api.pop_back();
  if (http::same_origin(api, base_url_ + "/audio/transcriptions")) status_url_ = api + "/account/me";
}

bool VoxtralProvider::warm_up() const { return client_.warm_up(base_url_ + "/audio/transcriptions"); }

bool VoxtralProvider::keeps_connection() const {
  return client_.keeps_connection(base_url_ + "/audio/transcriptions");
}

http::WarmConnection VoxtralProvider::keep_warm() const {
  // A status request to another origin would keep a connection the upload cannot use, so here the
  // endpoint is only warmed once and an empty handle returned.
  if (!status_url_) {
    warm_up();
    return {};
  }
  http::Request status{.method = http::Method::Get, .url = *status_url_};
  status.headers.push_back({"Authorization", "Bearer " + api_key_});
  return client_.keep_warm(std::move(status));
}

std::expected<VoxtralProvider, SttError> VoxtralProvider::with_default_base(std::string api_key) {
  return create(proxy_base_url(), std::move(api_key));
}

std::expected<Transcription, SttError> VoxtralProvider::transcribe(const kestavion_audio::AudioBuffer& audio,
                                                                   SttLanguage language,
                                                                   const std::vector<std::string>& context_bias,
                                                                   std::string* sent_wav) const {
  // Checked before encoding, so unsuitable audio costs neither a WAV file nor a request.
  // transcribe_wav has no such check and relies on its caller for the format.
  if (audio.sample_rate != 16000 || audio.channels != 1) {
    return std::unexpected(SttError::invalid_audio(
        fmt::format("expected 16 kHz mono, got {} Hz {} ch", audio.sample_rate, audio.channels)));
  }
  return transcribe_wav(kestavion_audio::encode_wav(audio.samples), language, context_bias, sent_wav);
}

std::expected<Transcription, SttError> VoxtralProvider::transcribe_wav(std::string wav, SttLanguage language,
                                                                       const std::vector<std::string>& context_bias,
                                                                       std::string* sent_wav) const {
  const auto started = std::chrono::steady_clock::now();
  const std::string url = base_url_ + "/audio/transcriptions";
  klog::debug(kTarget, "voxtral transcribe",
              {{"url", url}, {"model", model_}, {"wav_bytes", wav.size()}, {"context_bias_count", context_bias.size()}});

  constexpr int kAttempts = 2;
  std::optional<std::string> last_error;
  std::optional<http::Response> response;
  // The form is built anew in each round because it is moved into that round's request. The file
  // part only borrows wav, which must therefore stay in place until the loop is over.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    http::Multipart form;
    form.parts.push_back(http::Part::text("model", model_));
    // Sent from the buffer it was encoded into.
    form.parts.push_back(http::Part::borrowed_file("file", wav, "audio.wav", "audio/wav"));
    // Without a code for the language the field is left out altogether, not sent empty.
    if (const auto code = kestavion_persona::request_language(language)) {
      form.parts.push_back(http::Part::text("language", std::string(*code)));
    }
    // Each term becomes a part of its own under the same name; blank ones are skipped and the
    // others go out untrimmed.
    for (const auto& term : context_bias) {
      if (!kestavion_base::utf::trim(term).empty()) form.parts.push_back(http::Part::text("context_bias", term));
    }
    http::Request req{.method = http::Method::Post, .url = url};
    req.headers.push_back({"Authorization", "Bearer " + api_key_});
    req.body = std::move(form);

    auto sent = client_.send(req);
    // Success here means that an answer arrived, whatever its status; a 500 also leaves the loop
    // and is turned into an error below.
    if (sent) {
      response = std::move(*sent);
      break;
    }
    // Returned at once as Other, without the pause or a second attempt.
    if (sent.error().kind == http::HttpError::Kind::InvalidMime) {
      return std::unexpected(SttError::other("mime: " + sent.error().display()));
    }
    last_error = sent.error().display();
    // No pause follows the last attempt. With the default timings two time-outs block the caller
    // for about 60 + 1 + 60 = 121 seconds.
    if (attempt < kAttempts) {
      klog::info(kTarget, "voxtral send failed, retry", {{"attempt", attempt}, {"error", *last_error}});
      std::this_thread::sleep_for(timings_.retry_delay);
    }
  }
  if (!response) {
    return std::unexpected(SttError::network(
        fmt::format("POST {} (nach {} Versuchen): {}", url, kAttempts, last_error.value_or("unknown"))));
  }

  if (!response->success()) {
    return std::unexpected(
        SttError::network(fmt::format("voxtral {}: {}", response->status_text(), response->quoted_body())));
  }
  auto body = response->text();
  if (!body) return std::unexpected(SttError::network("parse voxtral: " + body.error()));
  auto parsed = parse_response(*body);
  // The reader's text may quote a value of the answer.
  if (!parsed) return std::unexpected(SttError::network("parse voxtral: " + http::shorten_for_message(parsed.error())));

  const auto duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  std::optional<SttLanguage> detected;
  // An unknown language does not fail the transcription: "fr" leaves detected empty, while an
  // empty string gives Auto.
  if (parsed->language) {
    if (auto l = parse_stt_language(*parsed->language)) detected = *l;
  }
  // text_len counts the bytes of the text before trimming, so it can exceed the length of the
  // returned text.
  klog::info(kTarget, "voxtral transcription done", {{"text_len", parsed->text.size()}, {"duration_ms", duration_ms}});
  // Moved only now that no request part borrows the buffer any more. The error returns above leave
  // the caller's string untouched.
  if (sent_wav) *sent_wav = std::move(wav);
  return Transcription{std::string(kestavion_base::utf::trim(parsed->text)), duration_ms, detected};
}

}  // namespace kestavion_llm_mistral
