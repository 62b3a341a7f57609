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

}  // namespace
}  // namespace zepra::platform
