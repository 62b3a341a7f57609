/*
 * Checks the Base64, URL-safe Base64 and hex helpers on fixed pairs of bytes and text, and that
 * malformed text raises ValueError instead of being decoded in part.
 */
#include <gtest/gtest.h>

#include "common/util/crypto/encoding.hpp"
#include "common/util/error.hpp"

namespace zepra::common::crypto {
namespace {

TEST(EncodingTest, Base64RoundTripsWithRfcVectors) {
  // The length argument keeps the NUL in the last row: FB FF 00 splits into the 6-bit values 62,
  // 63, 60 and 0, written as + / 8 A.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes);
  }
  EXPECT_EQ(base64url_decode("-_8A"), std::string("\xFB\xFF\x00", 3));
}

TEST(EncodingTest, Base64RefusesMalformedText) {
  const char* bad[] = {"Zg",    "Zg=",  "Z===",     "====", "Zm9v\n",
                       " Zm9v", "Zm=v", "Zg==Zg==", "-_8A" /* URL alphabet in standard Base64 */};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(base64_decode(text), ValueError);
  }
  EXPECT_THROW(base64url_decode("+/8A"), ValueError);
}

TEST(EncodingTest, HexWritesLowerAndReadsEitherCase) {
  EXPECT_EQ(hex_encode(std::string("\x00\xAB\xFF\x10", 4)), "00abff10");
  EXPECT_EQ(hex_decode("00abFF10"), std::string("\x00\xAB\xFF\x10", 4));
  EXPECT_EQ(hex_decode(""), "");
  // An odd digit count, non-hex letters, a space and a 0x prefix are each refused.
  for (const char* bad : {"abc", "0g", "zz", " 0", "0x00"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(hex_decode(bad), ValueError);
  }
}

}  // namespace
}  // namespace zepra::common::crypto
