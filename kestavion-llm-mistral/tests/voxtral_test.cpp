/*
 * Runs VoxtralProvider over real loopback connections against FakeApiServer, which hands out
 * prepared replies and records what arrived. The tests look at both ends: the result or error text
 * the caller gets, and the requests and connections the server counted. Together they fix the form
 * layout, the rule that a failed send is tried once more while an answered request is not, the
 * error texts, and the sharing of one warmed connection between a provider and its copies. Replies
 * must be set up before transcribe is called.
 */
#include "kestavion_llm_mistral/voxtral.hpp"

#include "kestavion_base/log.hpp"
#include "kestavion_llm_mistral/proxy.hpp"
#include "kestavion_audio/wav.hpp"
#include "kestavion_platform/env.hpp"
#include "kestavion_testing/eventually.hpp"
#include "kestavion_testing/fake_api_server.hpp"
#include "kestavion_testing/ports.hpp"

#include <gtest/gtest.h>

namespace klog = kestavion_base::log;
using kestavion_audio::AudioBuffer;
using kestavion_base::SttError;
using kestavion_llm_mistral::SttLanguage;
using kestavion_llm_mistral::VoxtralProvider;
using kestavion_testing::FakeApiServer;
using kestavion_testing::Reply;
using namespace std::chrono_literals;

namespace {

// The short retry pause keeps the tests that drop connections fast; the test that measures the
// pause passes its own timings.
constexpr kestavion_llm_mistral::VoxtralTimings kFast{.request_timeout = 2s, .retry_delay = 50ms};

// The key starts with a blank so that the header checks can show it is sent untrimmed, as "Bearer
// key" with two spaces.
VoxtralProvider provider(const std::string& base, kestavion_llm_mistral::VoxtralTimings t = kFast) {
  auto p = VoxtralProvider::create(base, " key", t);
  EXPECT_TRUE(p);
  return *p;
}

// 160 samples at 16 kHz are 10 ms of constant signal, in the one format transcribe accepts: 16000
// Hz with one channel.
AudioBuffer speech(size_t n = 160) { return AudioBuffer{std::vector<float>(n, 0.25f), 16000, 1}; }

}  // namespace

TEST(VoxtralTranscribe, SendsTheFormInOrderWithHeaders) {
  FakeApiServer server;
  // The blanks and line break around the text, and the language given as an English name, show
  // that the answer is trimmed and its language mapped to SttLanguage::De.
  server.set_default("POST", FakeApiServer::kTranscriptions, Reply::json({{"text", "  Hallo Welt \n"}, {"language", "German"}}));
  const auto audio = speech();
  std::string sent_wav;
  auto t = provider(server.proxy_url()).transcribe(audio, SttLanguage::De, {"Kestavion", " ", "Foo Bar", ""}, &sent_wav);
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->text, "Hallo Welt");
  EXPECT_EQ(t->language, SttLanguage::De);

  const auto reqs = server.requests_to(FakeApiServer::kTranscriptions);
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.header("Authorization"), "Bearer  key");  // the key as handed in
  EXPECT_EQ(r.header("X-Kestavion-Version"), "0.7.2");
  EXPECT_FALSE(r.header("User-Agent"));
  // Model, file and language take one part each, and the two non-blank terms take one context_bias
  // part each, so the four terms passed in give five parts in total.
  ASSERT_EQ(r.parts.size(), 5u);
  EXPECT_EQ(r.parts[0].name, "model");
  EXPECT_EQ(r.parts[0].data, "voxtral-mini-latest");
  EXPECT_EQ(r.parts[1].name, "file");
  EXPECT_EQ(r.parts[1].filename, "audio.wav");
  EXPECT_EQ(r.parts[1].content_type, "audio/wav");
  EXPECT_EQ(r.parts[1].data, kestavion_audio::encode_wav(audio.samples));
  EXPECT_EQ(sent_wav, r.parts[1].data);  // handed to the caller after the answer
  EXPECT_EQ(r.parts[2].name, "language");
  EXPECT_EQ(r.parts[2].data, "de");
  EXPECT_EQ(r.parts[3].name, "context_bias");
  EXPECT_EQ(r.parts[3].data, "Kestavion");
  EXPECT_EQ(r.parts[4].data, "Foo Bar");  // blank terms are left out, others sent unchanged
}

TEST(VoxtralTranscribe, AutoSendsNoLanguageAndAnswerLanguagesAreLenient) {
  FakeApiServer server;
  // The scripted replies are used up in order, one per call, so the three transcribe calls below
  // must stay in this sequence.
  server.script("POST", FakeApiServer::kTranscriptions,
                {FakeApiServer::transcription("a", "fr"), FakeApiServer::transcription("b", ""),
                 FakeApiServer::transcription("c", std::nullopt)});
  auto p = provider(server.proxy_url());
  auto fr = p.transcribe(speech(), SttLanguage::Auto, {});
  auto empty = p.transcribe(speech(), SttLanguage::En, {});
  auto null = p.transcribe(speech(), SttLanguage::Ru, {});
  ASSERT_TRUE(fr && empty && null);
  // A language outside the known set, such as "fr", leaves the result without a language but does
  // not fail the call. An empty string counts as Auto, while a missing language again gives none.
  EXPECT_EQ(fr->language, std::nullopt);
  EXPECT_EQ(empty->language, SttLanguage::Auto);
  EXPECT_EQ(null->language, std::nullopt);
  const auto reqs = server.requests_to(FakeApiServer::kTranscriptions);
  // What is sent depends on the requested language alone: Auto leaves the part out, En and Ru send
  // their codes.
  EXPECT_TRUE(reqs[0].parts_named("language").empty());
  EXPECT_EQ(reqs[1].parts_named("language").at(0).data, "en");
  EXPECT_EQ(reqs[2].parts_named("language").at(0).data, "ru");
}

TEST(VoxtralTranscribe, WrongAudioFormatFailsBeforeSending) {
  FakeApiServer server;
  auto p = provider(server.proxy_url());
  // One buffer has the wrong rate and the other the wrong channel count, so each condition is
  // tested by itself. The message quotes the values found.
  auto a = p.transcribe(AudioBuffer{{0.f}, 44100, 1}, SttLanguage::De, {});
  auto b = p.transcribe(AudioBuffer{{0.f, 0.f}, 16000, 2}, SttLanguage::De, {});
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error(), SttError::invalid_audio("expected 16 kHz mono, got 44100 Hz 1 ch"));
  EXPECT_EQ(b.error().display(), "invalid audio: expected 16 kHz mono, got 16000 Hz 2 ch");
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(VoxtralTranscribe, RetriesOnceAfterADroppedConnectionIncludingThePause) {
  FakeApiServer server;
  // The first request is cut off without an answer and the second succeeds, so a result proves
  // that the retry took place.
  server.script("POST", FakeApiServer::kTranscriptions, {Reply::close_connection(), FakeApiServer::transcription("ok")});
  // The capture has to exist before transcribe runs, or the retry record would be missed.
  klog::ScopedCapture cap;
  auto t = provider(server.proxy_url(), {.request_timeout = 2s, .retry_delay = 300ms}).transcribe(speech(), SttLanguage::De, {});
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->text, "ok");
  // The reported duration spans both attempts and the 300 ms pause between them, so it cannot be
  // below 300.
  EXPECT_GE(t->duration_ms, 300u);
  EXPECT_EQ(server.count(FakeApiServer::kTranscriptions), 2u);
  int retries = 0;
  for (const auto& r : cap.records()) {
    // Counting the matches, not just finding one, shows that a single retry was logged, with the
    // number of the attempt that failed.
    if (r.message == "voxtral send failed, retry") {
      ++retries;
      EXPECT_EQ(r.level, klog::Level::Info);
      EXPECT_EQ(r.target, "kestavion_llm_mistral");
      EXPECT_EQ(r.field("attempt"), "1");
    }
  }
  EXPECT_EQ(retries, 1);
  EXPECT_TRUE(cap.contains(klog::Level::Info, "voxtral transcription done"));
}

TEST(VoxtralTranscribe, TwoFailedAttemptsGiveTheNetworkText) {
  // Nothing listens on this port, so both attempts fail while connecting. Only the start of the
  // message is compared, because the reason after it comes from the system.
  const auto base = "http://127.0.0.1:" + std::to_string(kestavion_testing::closed_port()) + "/proxy";
  auto t = provider(base).transcribe(speech(), SttLanguage::De, {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, SttError::Kind::Network);
  const auto prefix = "network error: POST " + base + "/audio/transcriptions (nach 2 Versuchen): connection failed: ";
  EXPECT_TRUE(t.error().display().starts_with(prefix)) << t.error().display();

  FakeApiServer server;
  // A default reply, unlike a script, does not run out: a third attempt would also be dropped and
  // would show up in the count.
  server.set_default("POST", FakeApiServer::kTranscriptions, Reply::close_connection());
  auto dropped = provider(server.proxy_url()).transcribe(speech(), SttLanguage::De, {});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(server.count(FakeApiServer::kTranscriptions), 2u);  // never a third attempt
}

TEST(VoxtralTranscribe, StatusAnswersAreNeverRetried) {
  struct Case {
    Reply reply;
    std::string display;
  };
  // A status error reads "voxtral", code, reason phrase, then the body. Quoting stops at 1024
  // bytes and names the full size. In the last case the parser's message is what gets shortened:
  // its opening words up to the quote mark take 22 bytes, leaving 1002 of the 5000 z. A body of 5
  // << 20 bytes is 5242880, above the limit of 4194304, so its full size is given only as "more
  // than".
  const Case cases[] = {
      {Reply::text(500, "kaputt"), "network error: voxtral 500 Internal Server Error: kaputt"},
      {Reply::text(429, "{\"error\":\"rate\"}"), "network error: voxtral 429 Too Many Requests: {\"error\":\"rate\"}"},
      {Reply::text(599, ""), "network error: voxtral 599 <unknown status code>: "},
      // A body that is not UTF-8 still gives a text: its bad bytes become U+FFFD.
      {Reply::text(502, "Fehler \xFF\xC3"), "network error: voxtral 502 Bad Gateway: Fehler \uFFFD\uFFFD"},
      // Long bodies are quoted by their first KiB; one over the client's limit is not read further.
      {Reply::text(500, std::string(5000, 'x')),
       "network error: voxtral 500 Internal Server Error: " + std::string(1024, 'x') + "… [shortened from 5000 bytes]"},
      {Reply::text(503, std::string(5 << 20, 'y')), "network error: voxtral 503 Service Unavailable: " +
                                                         std::string(1024, 'y') +
                                                         "… [shortened from more than 4194304 bytes]"},
      {Reply::text(200, std::string(5 << 20, ' ')), "network error: parse voxtral: answer body larger than 4194304 bytes"},
      {Reply::json(std::string(5000, 'z')),
       "network error: parse voxtral: invalid type: string \"" + std::string(1024 - 22, 'z') +
           "… [shortened from 5078 bytes]"},
  };
  for (const auto& c : cases) {
    // A new server for every case starts the request count at zero, so the check for one request
    // covers this case alone.
    FakeApiServer server;
    server.set_default("POST", FakeApiServer::kTranscriptions, c.reply);
    auto t = provider(server.proxy_url()).transcribe(speech(), SttLanguage::De, {});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().display(), c.display);
    EXPECT_EQ(server.count(FakeApiServer::kTranscriptions), 1u);
  }
}

TEST(VoxtralTranscribe, UnparsableAnswersAreParseErrors) {
  // Four ways to fail with an answer in hand: broken JSON, no text field, a text that is a number,
  // and a valid object followed by stray characters. The last shows that the whole body must
  // parse, not just its beginning.
  const Reply replies[] = {Reply::malformed_json(), Reply::json({{"language", "de"}}), Reply::json({{"text", 5}}),
                           Reply::text(200, R"({"text":"a"} x)", "application/json")};
  for (const auto& reply : replies) {
    FakeApiServer server;
    server.set_default("POST", FakeApiServer::kTranscriptions, reply);
    auto t = provider(server.proxy_url()).transcribe(speech(), SttLanguage::De, {});
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().display().starts_with("network error: parse voxtral: ")) << t.error().display();
    // An answer that cannot be read still counts as an answer, so it is not requested again.
    EXPECT_EQ(server.count(FakeApiServer::kTranscriptions), 1u);
  }
}

TEST(VoxtralTranscribe, ParseSttLanguageTable) {
  using kestavion_llm_mistral::parse_stt_language;
  EXPECT_EQ(parse_stt_language(""), SttLanguage::Auto);
  EXPECT_EQ(parse_stt_language("AUTO"), SttLanguage::Auto);
  EXPECT_EQ(parse_stt_language("GERMAN"), SttLanguage::De);
  EXPECT_EQ(parse_stt_language("Deutsch"), SttLanguage::De);
  EXPECT_EQ(parse_stt_language("english"), SttLanguage::En);
  EXPECT_EQ(parse_stt_language("Russisch"), SttLanguage::Ru);
  // Names and codes match in any case, in English or German. The error quotes the code in lower
  // case, so "FR" is reported as "fr".
  EXPECT_EQ(parse_stt_language("FR").error(), "unsupported language code: fr");
}

TEST(ProxyBaseUrl, OverrideIsUsedUntrimmedAndBlankIsIgnored) {
  {
    // The surrounding blanks must survive: trimming only decides whether the value counts as set.
    // The block ends the override before the next one begins.
    kestavion_platform::env::ScopedEnv env({{"KESTAVION_PROXY_URL", " http://x/p "}});
    EXPECT_EQ(kestavion_llm_mistral::proxy_base_url(), " http://x/p ");
  }
  {
    // A value of blanks alone is treated like an unset one, which leaves the built-in address with
    // "/proxy" appended.
    kestavion_platform::env::ScopedEnv env({{"KESTAVION_PROXY_URL", "   "}});
    EXPECT_EQ(kestavion_llm_mistral::proxy_base_url(), kestavion_llm_mistral::builtin_api_base_url() + "/proxy");
  }
  auto p = VoxtralProvider::with_default_base("k");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->model(), "voxtral-mini-latest");
  EXPECT_EQ(p->clone().api_key(), "k");
}

// The press of the hotkey warms the connection; the transcription after the release and those of
// the provider's copies all go over it.
// With the API server at the proxy's origin the press sends the account status request, with the
// key, and the transcription goes over its connection; with a proxy elsewhere only the TCP
// connection is opened ahead.
TEST(VoxtralTranscribe, KeepWarmSendsTheAccountStatusRequestWhenTheApiServerSharesTheOrigin) {
  FakeApiServer server;
  {
    // The trailing slash shows that the origins are compared, not the raw address strings.
    kestavion_platform::env::ScopedEnv env({{"KESTAVION_API_URL", server.base_url() + "/"}});
    auto p = provider(server.proxy_url());
    // The handle is kept in a variable so that it lives until the transcription in this block is
    // done.
    auto warm = p.keep_warm();
    EXPECT_TRUE(warm.active());
    ASSERT_TRUE(server.wait_for("/account/me", 1, 5s));
    // Its answer read, the connection waits for the transcription (a slow machine may take longer
    // than a transcription would wait for the answer).
    ASSERT_TRUE(kestavion_testing::eventually([&] { return p.keeps_connection(); }));
    ASSERT_TRUE(p.transcribe(speech(), SttLanguage::De, {}));
  }
  const auto status = server.requests_to("/account/me");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].method, "GET");
  EXPECT_EQ(status[0].header("Authorization"), "Bearer  key");
  EXPECT_EQ(status[0].header("X-Kestavion-Version"), "0.7.2");
  // The status request and the transcription together used one connection.
  EXPECT_EQ(server.connections(), 1u);

  FakeApiServer api;
  // The API address now points to a second server on another port, which makes it a different
  // origin from the proxy.
  kestavion_platform::env::ScopedEnv env({{"KESTAVION_API_URL", api.base_url()}});
  auto elsewhere = provider(server.proxy_url());
  EXPECT_FALSE(elsewhere.keep_warm().active());
  ASSERT_TRUE(elsewhere.transcribe(speech(), SttLanguage::De, {}));
  // The first provider accounts for one connection and this one for the second. The status count
  // stays at 1 and the other server sees nothing, so no account request, and with it no key, went
  // out this time.
  EXPECT_EQ(server.connections(), 2u);
  EXPECT_EQ(api.requests().size(), 0u);
  EXPECT_EQ(server.count("/account/me"), 1u);
}

TEST(VoxtralTranscribe, WarmUpOpensTheConnectionThatCopiesShare) {
  FakeApiServer server;
  auto p = provider(server.proxy_url());
  // warm_up returns true when it opens a connection and false when one is already there, which is
  // what the copy reports further down.
  EXPECT_TRUE(p.warm_up());
  ASSERT_TRUE(p.transcribe(speech(), SttLanguage::De, {}));
  EXPECT_FALSE(p.clone().warm_up());  // already open
  ASSERT_TRUE(p.clone().transcribe(speech(), SttLanguage::De, {}));
  EXPECT_EQ(server.count(FakeApiServer::kTranscriptions), 2u);
  // The warm-up and both transcriptions, one of them through a copy, share a single connection.
  EXPECT_EQ(server.connections(), 1u);
}
