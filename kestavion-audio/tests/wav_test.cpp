/*
 * Checks the WAV bytes field by field: the 44-byte header, the conversion of float samples to 16
 * bits, and files cut from data that was appended in pieces. The last test takes encode_wav as its
 * reference, so it relies on the two before it.
 */
#include "kestavion_audio/wav.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using kestavion_audio::encode_wav;

namespace {
// Reads from the highest byte down. The cast to uint8_t keeps bytes above 0x7F from being
// sign-extended.
uint32_t u32_at(const std::string& b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}
uint16_t u16_at(const std::string& b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) | (static_cast<uint8_t>(b[off + 1]) << 8));
}
}  // namespace

TEST(EncodeWav, HeaderOfAnEmptyBuffer) {
  const auto w = encode_wav({});
  ASSERT_EQ(w.size(), 44u);
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36.
  EXPECT_EQ(u32_at(w, 4), 36u);
  EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(w, 16), 16u);
  EXPECT_EQ(u16_at(w, 20), 1u);
  EXPECT_EQ(u16_at(w, 22), 1u);
  EXPECT_EQ(u32_at(w, 24), 16000u);
  // Bytes per second: 16000 samples of 2 bytes.
  EXPECT_EQ(u32_at(w, 28), 32000u);
  EXPECT_EQ(u16_at(w, 32), 2u);
  EXPECT_EQ(u16_at(w, 34), 16u);
  EXPECT_EQ(w.substr(36, 4), "data");
  EXPECT_EQ(u32_at(w, 40), 0u);
}

TEST(EncodeWav, SamplesAreClampedScaledAndTruncatedLittleEndian) {
  const std::vector<float> in = {1.5f, -1.5f, 0.5f, -0.5f, 1.0f, -1.0f, 0.0f, std::nanf(""), 0.00002f};
  // The scale is 32767 both ways, so -32768 does not occur. 0.5 gives 16383.5, cut to 16383; NaN
  // becomes 0.
  const std::vector<int16_t> want = {32767, -32767, 16383, -16383, 32767, -32767, 0, 0, 0};
  const auto w = encode_wav(in);
  ASSERT_EQ(w.size(), 44 + 2 * in.size());
  EXPECT_EQ(u32_at(w, 4), 36 + 2 * in.size());
  EXPECT_EQ(u32_at(w, 40), 2 * in.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(static_cast<int16_t>(u16_at(w, 44 + 2 * i)), want[i]) << i;
  EXPECT_EQ(static_cast<uint8_t>(w[44]), 0xFF);  // low byte first
  EXPECT_EQ(static_cast<uint8_t>(w[45]), 0x7F);
}

// A file built while the samples arrive, in pieces, then cut to a run of them, is the file of
// that run encoded at once.
TEST(EncodeWav, CutOutOfSamplesAppendedInPiecesIsTheRunEncoded) {
  std::vector<float> in(23);
  for (size_t i = 0; i < in.size(); ++i) in[i] = (static_cast<float>(i) - 11.0f) / 9.0f;  // some beyond -1..1
  const std::span<const float> all(in);
  for (const size_t split : {size_t{0}, size_t{1}, size_t{22}}) {  // 22 samples fill the header's room
    for (const auto& [begin, end] : {std::pair<size_t, size_t>{0, 0}, {0, 23}, {1, 23}, {22, 23}, {5, 17}, {23, 23}}) {
      // The samples go behind 44 reserved bytes. cut_wav takes the string over, so it is built
      // anew for each pair.
      std::string data(kestavion_audio::kWavHeaderBytes, '\0');
      kestavion_audio::append_wav_samples(data, all.first(split));
      kestavion_audio::append_wav_samples(data, all.subspan(split));
      EXPECT_EQ(kestavion_audio::cut_wav(std::move(data), begin, end), encode_wav(all.subspan(begin, end - begin)))
          << "split " << split << ", samples " << begin << " to " << end;
    }
  }
}
