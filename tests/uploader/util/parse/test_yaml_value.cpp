/*
 * Checks how YAML nodes become typed values and which tags are refused. The first test loads one
 * written value at a time through a small helper and compares its kind and, for integers and
 * booleans, its value. The second passes a document to the checker and looks for a text inside the
 * error thrown.
 */
#include <gtest/gtest.h>

#include "uploader/util/parse/errors.hpp"
#include "uploader/util/parse/yaml_value.hpp"

namespace zepra::uploader::parse {
namespace {

using Kind = YamlValue::Kind;

// The text is parsed in the place of a mapping value, so quotes and tags inside it are read by the
// YAML parser.
YamlValue resolve(const std::string& scalar) {
  return resolve_yaml_value(YAML::Load("v: " + scalar)["v"]);
}

TEST(YamlValueTest, ResolvesScalarsTheYaml11Way) {
  struct Case {
    std::string written;
    Kind kind;
    long long number = 0;  // the integer, or 1/0 for a boolean
  };
  // Colons mean base 60: 1:30 is 1 * 60 + 30 = 90, while 1:60 stays a plain scalar because 60 is
  // no base-60 digit. A leading 0 means octal, so 010 is 8 and 08 is no integer. Integers beyond
  // 64 bits clamp to the nearest limit.
  const Case cases[] = {
      {"", Kind::NULL_VALUE},
      {"~", Kind::NULL_VALUE},
      {"null", Kind::NULL_VALUE},
      {"Null", Kind::NULL_VALUE},
      {"NULL", Kind::NULL_VALUE},
      {"nULL", Kind::OTHER_SCALAR},
      {"'null'", Kind::OTHER_SCALAR},
      {"yes", Kind::BOOLEAN, 1},
      {"Yes", Kind::BOOLEAN, 1},
      {"YES", Kind::BOOLEAN, 1},
      {"no", Kind::BOOLEAN, 0},
      {"On", Kind::BOOLEAN, 1},
      {"OFF", Kind::BOOLEAN, 0},
      {"true", Kind::BOOLEAN, 1},
      {"False", Kind::BOOLEAN, 0},
      {"yEs", Kind::OTHER_SCALAR},
      {"y", Kind::OTHER_SCALAR},
      {"\"yes\"", Kind::OTHER_SCALAR},
      {"'on'", Kind::OTHER_SCALAR},
      {"!!bool 'yes'", Kind::BOOLEAN, 1},
      {"0", Kind::INTEGER, 0},
      {"5", Kind::INTEGER, 5},
      {"-5", Kind::INTEGER, -5},
      {"+5", Kind::INTEGER, 5},
      {"1_000", Kind::INTEGER, 1000},
      {"010", Kind::INTEGER, 8},
      {"0x1F", Kind::INTEGER, 31},
      {"0b101", Kind::INTEGER, 5},
      {"1:30", Kind::INTEGER, 90},
      {"-1:0:1", Kind::INTEGER, -3601},
      {"9223372036854775807", Kind::INTEGER, 9223372036854775807LL},
      {"9223372036854775808", Kind::INTEGER, 9223372036854775807LL},
      {"-99999999999999999999", Kind::INTEGER, -9223372036854775807LL - 1},
      {"0x1_0000_0000_0000_0000", Kind::INTEGER, 9223372036854775807LL},
      {"08", Kind::OTHER_SCALAR},
      {"1:60", Kind::OTHER_SCALAR},
      {"5.0", Kind::OTHER_SCALAR},
      {"1e3", Kind::OTHER_SCALAR},
      {"\"5\"", Kind::OTHER_SCALAR},
      {"!!str 5", Kind::OTHER_SCALAR},
      {"! 5", Kind::OTHER_SCALAR},
      {"!!int '5'", Kind::INTEGER, 5},
      {"[1]", Kind::SEQUENCE},
      {"{a: 1}", Kind::MAPPING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const YamlValue value = resolve(c.written);
    EXPECT_EQ(value.kind, c.kind);
    if (c.kind == Kind::INTEGER) {
      EXPECT_EQ(value.integer, c.number);
    }
    if (c.kind == Kind::BOOLEAN) {
      EXPECT_EQ(value.boolean, c.number == 1);
    }
  }
  // The text keeps the digits as written, although as octal 0123 is 83; for a quoted scalar the
  // quotes are gone.
  EXPECT_EQ(resolve("0123").text, "0123");
  EXPECT_EQ(resolve("'quoted text'").text, "quoted text");
}

TEST(YamlValueTest, RefusesTagsOutsideTheStandardSet) {
  const std::pair<std::string, std::string> cases[] = {
      {"!secret x", "could not determine a constructor for the tag '!secret' (line 1, column 5)"},
      {"!!python/object x", "could not determine a constructor for the tag '!!python/object'"},
      {"!!int abc", "'abc' is not a valid !!int value"},
      {"!!bool maybe", "'maybe' is not a valid !!bool value"},
      {"!!seq {a: 1}", "could not determine a constructor for the tag '!!seq' on a mapping"},
  };
  for (const auto& [written, message] : cases) {
    SCOPED_TRACE(written);
    try {
      // The tag sits in a list below the key, so the check has to descend to find it. The prefix
      // "v: [" takes four characters, which puts the tag at column 5, as the first message
      // expects.
      check_yaml_document(YAML::Load("v: [" + written + "]"));
      ADD_FAILURE() << "accepted";
    } catch (const YAMLError& error) {
      EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace zepra::uploader::parse
