#include "kestavion_base/base32.hpp"
#include "kestavion_base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace b64 = kestavion_base::base64;
namespace b32 = kestavion_base::base32;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

// RFC 4648 section 10 vectors, both directions.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(b64::encode(bytes(plain)), encoded);
    auto back = b64::decode(encoded);
    ASSERT_TRUE(back) << encoded << ": " << back.error().display();
    EXPECT_EQ(*back, bytes(plain));
  }
  const std::vector<std::uint8_t> all = {0xFB, 0xFF, 0xBF, 0x00, 0x3E};
  EXPECT_EQ(b64::encode(all), "+/+/AD4=");
  EXPECT_EQ(*b64::decode("+/+/AD4="), all);
}

// Everything but the canonical padded form is refused, with the decoder's text.
TEST(Base64, StrictDecodingTable) {
  const std::pair<const char*, const char*> cases[] = {
      // Characters outside the alphabet, white space included, and the URL-safe letters.
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"Zm9_", "Invalid symbol 95, offset 3."},
      {"Zm\xC3\xA4", "Invalid symbol 195, offset 2."},
      // Anything after the padding.
      {"Zg==Zg==", "Invalid symbol 90, offset 4."},
      {"Z=9v", "Invalid symbol 57, offset 2."},
      {"Zg==\n", "Invalid symbol 10, offset 4."},
      // A symbol count that no byte string has.
      {"Z", "Invalid input length: 1"},
      {"Zm9vY===", "Invalid input length: 5"},
      // Padding missing, short or too long.
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"=", "Invalid padding"},
      {"AAAAAAAAAAAAAAAAAAAAAA", "Invalid padding"},  // a 16-byte salt without its "=="
      // Non-zero bits left over in the last symbol.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& [input, text] : cases) {
    auto r = b64::decode(input);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().display(), text) << input;
  }
}

// Crockford's alphabet, most significant bit first, no padding.
TEST(Base32, CrockfordVectors) {
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0xFF}, "ZW"},
      {bytes("f"), "CR"},
      {bytes("foobar"), "CSQPYRK1E8"},
      {{0x08, 0x86, 0x42, 0x98, 0xE8, 0x4A, 0x96, 0xC6, 0xB9, 0xF0}, "123456789ABCDEFG"},
      {std::vector<std::uint8_t>(15, 0xFF), "ZZZZZZZZZZZZZZZZZZZZZZZZ"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(b32::encode(plain), encoded);
    auto back = b32::decode(encoded);
    ASSERT_TRUE(back) << encoded << ": " << back.error().display();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base32, StrictDecodingTable) {
  const std::pair<const char*, const char*> cases[] = {
      // Lower case, the excluded look-alikes, separators and padding are not symbols.
      {"cr", "Invalid symbol 99, offset 0."},
      {"CI", "Invalid symbol 73, offset 1."},
      {"CL", "Invalid symbol 76, offset 1."},
      {"0O", "Invalid symbol 79, offset 1."},
      {"CU", "Invalid symbol 85, offset 1."},
      {"ABCD-EFGH", "Invalid symbol 45, offset 4."},
      {"CR======", "Invalid symbol 61, offset 2."},
      // Lengths whose last symbol would encode nothing.
      {"C", "Invalid input length: 1"},
      {"CSQ", "Invalid input length: 3"},
      {"CSQPYR", "Invalid input length: 6"},
      // Non-zero leftover bits.
      {"CS", "Invalid last symbol 83, offset 1."},
      {"ZZ", "Invalid last symbol 90, offset 1."},
  };
  for (const auto& [input, text] : cases) {
    auto r = b32::decode(input);
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().display(), text) << input;
  }
}
