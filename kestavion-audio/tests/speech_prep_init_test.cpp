// The model session is made once per process; this executable starts without one, so the
// preparation meets a model that cannot be loaded while recording.
#include "kestavion_audio/speech_prep.hpp"

#include "kestavion_audio/vad.hpp"
#include "kestavion_audio/wav.hpp"
#include "kestavion_platform/env.hpp"

#include <gtest/gtest.h>

using kestavion_audio::SpeechPreparer;
using kestavion_base::SttError;
using kestavion_platform::env::ScopedEnv;

// The end falls back to the whole-recording filter, which reports the failure as it always did and
// tries the model again.
TEST(SpeechPreparationInit, AModelThatFailsWhileRecordingIsLeftToTheWholeRecordingFilter) {
  const std::vector<float> silence(16000, 0.0f);
  std::optional<SpeechPreparer> prep;
  {
    ScopedEnv env({{"KESTAVION_ONNXRUNTIME_LIB", "/nonexistent/libonnxruntime.so.1"}});
    prep.emplace(16000, 1, true);
    prep->push(silence);
    prep->advance();
    SpeechPreparer failing(16000, 1, true);
    failing.push(silence);
    failing.advance();
    auto done = failing.finish();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->captured.samples, silence);
    ASSERT_FALSE(done->voiced);
    EXPECT_EQ(done->voiced.error().kind, SttError::Kind::ModelLoad);
    EXPECT_TRUE(done->voiced.error().display().starts_with(
        "model load failed: VAD init failed: cannot load onnxruntime from /nonexistent/libonnxruntime.so.1: "));
    EXPECT_EQ(kestavion_audio::vad_sessions_created(), 0u);
  }
  // The library is found again by the end of the other recording: its filter works.
  auto done = prep->finish();
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->voiced) << done->voiced.error().display();
  EXPECT_TRUE(done->voiced->samples.empty());
  EXPECT_EQ(kestavion_audio::cut_wav(done->voiced_wav, 0, 0), kestavion_audio::encode_wav({}));
  EXPECT_EQ(kestavion_audio::vad_sessions_created(), 1u);
}
