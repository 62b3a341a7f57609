/*
 * Converts fixed texts between UTF-8 and CP949 in both directions and compares exact bytes, then
 * checks that unconvertible input throws.
 */
#include <gtest/gtest.h>

#include "platform/codepage.hpp"

namespace zepra::platform {
namespace {

TEST(CodePageTest, KoreanAndAsciiRoundTripWithKnownBytes) {
  struct Case {
    std::string utf8;
    std::string cp949;
  };
  // The last literal is split because b is a hex digit and would otherwise be read as part of
  // \xA1.
  const Case cases[] = {
      {"", ""},
      {"plain ASCII ~!", "plain ASCII ~!"},
      {"한국어", "\xC7\xD1\xB1\xB9\xBE\xEE"},
      // A syllable outside KS X 1001 that only the CP949 extension codes.
      {"똠", "\x8C\x63"},
      {"a가b",
       "a\xB0\xA1"
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(utf8_to_cp949(c.utf8), c.cp949);
    EXPECT_EQ(cp949_to_utf8(c.cp949), c.utf8);
  }
}

TEST(CodePageTest, RefusesWhatCannotBeConvertedInsteadOfReplacingIt) {
  // The first two are valid UTF-8 without a CP949 code; the last two are broken UTF-8, such as ED
  // 95, which lacks the third byte of 한.
  const char* unencodable[] = {"emoji 😀", "\xD7\x90 Hebrew", "bad UTF-8 \xFF", "cut \xED\x95"};
  for (const char* text : unencodable) {
    SCOPED_TRACE(text);
    EXPECT_THROW(utf8_to_cp949(text), CodePageError);
  }
  const char* undecodable[] = {"\xFF\xFF", "cut lead byte \xC7", "\xC7\x20"};
  for (const char* bytes : undecodable) {
    SCOPED_TRACE(bytes);
    EXPECT_THROW(cp949_to_utf8(bytes), CodePageError);
  }
}

// 5000 syllables take 15,000 bytes in UTF-8 and 10,000 in CP949, so input and output sizes differ
// each way.
TEST(CodePageTest, LongTextsGrowTheOutputBuffer) {
  std::string utf8;
  std::string cp949;
  for (int i = 0; i < 5000; ++i) {
    utf8 += "한";
    cp949 += "\xC7\xD1";
  }
  EXPECT_EQ(utf8_to_cp949(utf8), cp949);
  EXPECT_EQ(cp949_to_utf8(cp949), utf8);
}

}  // namespace
}  // namespace zepra::platform
