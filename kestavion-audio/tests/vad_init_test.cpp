// The model session is made once per process on the first call that succeeds; this executable
// starts without one.
#include "kestavion_audio/vad.hpp"

#include "kestavion_platform/env.hpp"

#include <gtest/gtest.h>

using kestavion_audio::AudioBuffer;
using kestavion_audio::filter_speech_vad;
using kestavion_base::SttError;
using kestavion_platform::env::ScopedEnv;

TEST(VadInit, ALibraryThatCannotBeLoadedFailsWithModelLoadAndALaterCallTriesAgain) {
  const AudioBuffer silence{std::vector<float>(4096), 16000, 1};
  {
    ScopedEnv env({{"KESTAVION_ONNXRUNTIME_LIB", "/nonexistent/libonnxruntime.so.1"}});
    // The format check comes first.
    EXPECT_EQ(filter_speech_vad({{}, 8000, 1}).error().kind, SttError::Kind::InvalidAudio);
    auto out = filter_speech_vad(silence);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, SttError::Kind::ModelLoad);
    EXPECT_TRUE(out.error().display().starts_with(
        "model load failed: VAD init failed: cannot load onnxruntime from /nonexistent/libonnxruntime.so.1: "))
        << out.error().display();
  }
  ScopedEnv env({{"KESTAVION_ONNXRUNTIME_LIB", std::nullopt}});
  auto out = filter_speech_vad(silence);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->samples.empty());
}
