#include <gtest/gtest.h>

#include "platform/text_codec.hpp"

namespace zepra::platform {
namespace {

// Whatever the bytes, the result is UTF-8: what the character set cannot read
// becomes U+FFFD, also where the converter itself would pass it through.
TEST(TextCodecTest, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    std::string charset;
    std::string bytes;
    std::string utf8;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"utf-8", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"euc-kr", "\xC7\xD1", "\xED\x95\x9C"},
      {"iso-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"UTF-8",
       "a\xFF"
       "b",
       "a" + fffd + "b"},
      {"UTF-8",
       "a\xED\xA0\x80"
       "b",
       "a" + fffd + fffd + fffd + "b"},
      // Beyond U+10FFFF.
      {"UTF-8",
       "a\xF4\x90\x80\x80"
       "b",
       "a" + fffd + "b"},
      {"UTF-8", "\xF5\x92\x8D\x9C", fffd},
      {"UTF-8", "cut \xE2\x82", "cut " + fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset + " " + c.bytes);
    EXPECT_EQ(decode_to_utf8(c.bytes, c.charset), c.utf8);
  }
  EXPECT_EQ(decode_to_utf8("x", "no-such-charset"), std::nullopt);
}

}  // namespace
}  // namespace zepra::platform
