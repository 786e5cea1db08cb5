#pragma once
// Client of the cloud speech-to-text service behind the proxy.
//
//   auto provider = VoxtralProvider::with_default_base(api_key);
//   auto t = provider->transcribe(buffer, SttLanguage::De, context_bias);   // blocks
//   if (t) use(t->text); else log(t.error().display());
//
// A request that gets no answer is sent once more after a pause; an answer with any status ends
// the attempts. Errors are `SttError` Network (no answer, error status, unparsable or too long
// answer; a quoted body is shortened to about 1 KiB), InvalidAudio (not 16 kHz mono) or Other
// (client set-up). Copies share one HTTP client and so its kept connection.
#include "kestavion_audio/audio_buffer.hpp"
#include "kestavion_base/http.hpp"
#include "kestavion_base/stt_error.hpp"
#include "kestavion_persona/persona.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestavion_llm_mistral {

using kestavion_persona::SttLanguage;

inline constexpr std::string_view VOXTRAL_MODEL = "voxtral-mini-latest";

struct Transcription {
  std::string text;          // trimmed
  std::uint64_t duration_ms = 0;  // WAV encoding to parsed answer, retry pause included
  std::optional<SttLanguage> language;  // as detected by the service

  bool operator==(const Transcription&) const = default;
};

// Waits of the client; the defaults are the production values, tests shorten them.
struct VoxtralTimings {
  std::chrono::milliseconds request_timeout{60'000};  // per attempt
  std::chrono::milliseconds retry_delay{1'000};
};

// The language named by an answer: "", "auto" -> auto; de/german/deutsch; en/english;
// ru/russian/russisch (ASCII case ignored). Anything else: "unsupported language code: {}".
std::expected<SttLanguage, std::string> parse_stt_language(std::string_view text);

class VoxtralProvider {
 public:
  // Builds the HTTP client (time-out, default headers, no user agent of its own). The base
  // address and the key are kept exactly as given. Fails with Other carrying the client's error.
  static std::expected<VoxtralProvider, kestavion_base::SttError> create(std::string base_url, std::string api_key,
                                                                        VoxtralTimings timings = {});
  // create(proxy_base_url(), api_key)
  static std::expected<VoxtralProvider, kestavion_base::SttError> with_default_base(std::string api_key);

  // Copies the texts and shares the HTTP client.
  VoxtralProvider clone() const { return *this; }

  // Opens the connection to the speech-to-text endpoint in the background (see
  // http::Client::warm_up), so that the next transcription finds it open. Returns at once.
  bool warm_up() const;

  // While the handle lives, keeps the connection to the speech-to-text endpoint ready with its TLS
  // handshake done (http::Client::keep_warm): whenever none is kept, the account status request
  // GET <API server>/account/me (the one the account page makes, with the key) is sent and its
  // answer dropped. That needs the API server at the endpoint's origin (the built-in proxy base);
  // for a proxy elsewhere only the TCP connection is opened ahead (warm_up) and the handle is
  // inactive. Returns at once.
  kestavion_base::http::WarmConnection keep_warm() const;
  // True when a live connection to the speech-to-text endpoint is kept for the next transcription.
  bool keeps_connection() const;

  // Sends the audio (16 kHz mono) with the language and hint terms; blocks the calling thread
  // for the request(s) and the retry pause. Safe to call from several threads at once. With
  // `sent_wav`, the WAV file it encoded is moved there at the end instead of being freed here (a
  // caller in a hurry frees it later).
  std::expected<Transcription, kestavion_base::SttError> transcribe(const kestavion_audio::AudioBuffer& audio,
                                                                    SttLanguage language,
                                                                    const std::vector<std::string>& context_bias,
                                                                    std::string* sent_wav = nullptr) const;
  // The same with the audio's WAV file already made (kestavion_audio::encode_wav of it).
  std::expected<Transcription, kestavion_base::SttError> transcribe_wav(std::string wav, SttLanguage language,
                                                                        const std::vector<std::string>& context_bias,
                                                                        std::string* sent_wav = nullptr) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& api_key() const { return api_key_; }
  const std::string& model() const { return model_; }

 private:
  VoxtralProvider(std::string base_url, std::string api_key, kestavion_base::http::Client client, VoxtralTimings timings);

  std::string base_url_;
  std::string api_key_;
  std::string model_;
  kestavion_base::http::Client client_;
  VoxtralTimings timings_;
  std::optional<std::string> status_url_;  // the keep_warm request's address, when it shares the origin
};

}  // namespace kestavion_llm_mistral
