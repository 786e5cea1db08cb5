// The model session is made once per process on the first call that succeeds, without a thread of
// the library's own; this executable starts without one.
#include "kestavion_audio/vad.hpp"

#include "kestavion_platform/env.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using kestavion_audio::AudioBuffer;
using kestavion_audio::filter_speech_vad;
using kestavion_base::SttError;
using kestavion_platform::env::ScopedEnv;

namespace {

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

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
  const auto threads_before = thread_count();
  auto out = filter_speech_vad(silence);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_TRUE(out->samples.empty());
  // The session computes on the caller's thread, and the library's own thread that would send
  // usage events to its maker is never started.
  EXPECT_EQ(thread_count(), threads_before);
}
