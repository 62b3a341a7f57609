/*
 * Decodes bytes in a named character set to UTF-8 and compares the result. An unknown set gives no
 * value, while bad bytes in a known set still give text with U+FFFD in their place.
 */
#include <gtest/gtest.h>

#include "platform/text_codec.hpp"

namespace zepra::platform {
namespace {

TEST(TextCodecTest, DecodesNamedCharacterSets) {
  struct Case {
    std::string bytes;
    std::string charset;
    std::string utf8;
  };
  // Names match in either letter case, and empty input gives an empty text, not a missing one.
  const Case cases[] = {
      {"plain", "utf-8", "plain"},
      {"\xED\x95\x9C", "UTF-8", "한"},
      {"\xC7\xD1\xB1\xB9\xBE\xEE", "euc-kr", "한국어"},
      {"\x8C\x63", "cp949", "똠"},
      {"caf\xE9", "windows-1252", "café"},
      {"caf\xE9", "ISO-8859-1", "café"},
      {"", "cp949", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset + ": " + c.utf8);
    EXPECT_EQ(decode_to_utf8(c.bytes, c.charset), c.utf8);
  }
  EXPECT_EQ(decode_to_utf8("x", "no-such-charset"), std::nullopt);
}

TEST(TextCodecTest, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    std::string bytes;
    std::string charset;
    std::string utf8;
  };
  // Only the bad byte is replaced: the valid pair C7 D1 before FF still becomes 한.
  const Case cases[] = {
      {"a\xFF"
       "b",
       "utf-8",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC7\xD1\xFF", "cp949", "한\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset);
    EXPECT_EQ(decode_to_utf8(c.bytes, c.charset), c.utf8);
  }
}

// Whatever the bytes, the result is UTF-8, also where a converter would pass
// an ill-formed sequence through (glibc's takes sequences beyond U+10FFFF).
TEST(TextCodecTest, IllFormedSequencesNeverReachTheResult) {
  const std::string fffd = "\xEF\xBF\xBD";
  // In order: F4 90 80 80 would be 0x110000, one past the last code point; F5 lies higher still;
  // ED A0 80 is the surrogate U+D800; F8 begins a five-byte form that UTF-8 does not have.
  for (const std::string bytes : {"a\xF4\x90\x80\x80"
                                  "b",
                                  "a\xF5\x92\x8D\x9C"
                                  "b",
                                  "a\xED\xA0\x80"
                                  "b",
                                  "a\xF8\x88\x80\x80\x80"
                                  "b"}) {
    SCOPED_TRACE(bytes);
    const auto text = decode_to_utf8(bytes, "UTF-8");
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->starts_with("a" + fffd)) << *text;
    EXPECT_TRUE(text->ends_with(fffd + "b")) << *text;
    // The search goes byte by byte, so only a, b and the three bytes of U+FFFD may occur. How many
    // replacements one sequence yields is left open.
    EXPECT_EQ(text->find_first_not_of("ab" + fffd), std::string::npos) << *text;
  }
}

}  // namespace
}  // namespace zepra::platform
