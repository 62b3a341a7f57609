#include <string>

#include <gtest/gtest.h>

#include "common/util/text.hpp"

namespace zepra::common {
namespace {

// The one UTF-8 decoder in its three forms: offset, validity, replacement.
TEST(TextTest, Utf8IsReadByTheTableOfWellFormedSequences) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    std::string text;
    std::size_t offset;  // of the first ill-formed byte, or npos
    std::string replaced;
  } cases[] = {
      {"", std::string::npos, ""},
      {"ascii", std::string::npos, "ascii"},
      {"한국어", std::string::npos, "한국어"},
      {"\xF0\x9F\x98\x80", std::string::npos, "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", std::string::npos, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\xFF"
       "b",
       1, "a" + R + "b"},
      {"\x80", 0, R},
      {"\xC0\xAF", 0, R + R},                  // overlong: two parts
      {"\xE0\x80\xAF", 0, R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", 0, R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", 0, R + R + R + R},  // above U+10FFFF
      {"\xF5\x80", 0, R + R},
      {"x\xE2\x82", 1, "x" + R},  // cut at the end: one part
      {"\xE2\x82"
       "x",
       0, R + "x"},  // cut by another byte
      {"\xF0\x9F\x98"
       "\xF0\x9F\x98\x80",
       0, R + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(invalid_utf8_offset(c.text), c.offset);
    EXPECT_EQ(is_valid_utf8(c.text), c.offset == std::string::npos);
    EXPECT_EQ(replace_invalid_utf8(c.text), c.replaced);
    EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(c.text)));
  }
}

// Outside text on one line: nothing in it can end the line, move the cursor or
// turn the text around; what is not a control stays as it was.
TEST(TextTest, ControlCharactersInOutsideTextBecomeEscapes) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"Game/Content/a.pak", "Game/Content/a.pak"},
      {"C:\\Builds\\한국어 빌드", "C:\\Builds\\한국어 빌드"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"tab\there", "tab\\there"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"nel\xC2\x85", "nel\\u0085"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u2028ps\\u2029"},
      {"evil\xE2\x80\xAEtxt.exe", "evil\\u202etxt.exe"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(escape_control_characters(c.text), c.escaped);
  }
}

}  // namespace
}  // namespace zepra::common
