#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/data/masked_str.hpp"
#include "common/data/zepra_env.hpp"

namespace zepra::common {
namespace {

TEST(MaskedStrTest, MaskedValueFollowsOptions) {
  struct Case {
    std::string value;
    MaskOptions options;
    std::string masked;
  };
  const Case cases[] = {
      {"secret", {}, "********"},
      {"", {}, "********"},
      {"abcdef", {.display_length = 2}, "ab********"},
      {"abcdef", {.display_length = 2, .mask_char = "#", .mask_length = 3}, "ab###"},
      {"abcdef", {.display_length = 2, .mask_remainder = true}, "ab****"},
      {"abc", {.display_length = 5, .mask_remainder = true}, "abc"},
      {"abc", {.display_length = 3, .mask_remainder = true}, "abc"},
      {"비밀번호", {.display_length = 1, .mask_remainder = true}, "비***"},
      {"abc", {.mask_char = "●", .mask_length = 2}, "●●"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    MaskedStr text(c.value, c.options);
    EXPECT_EQ(text.value(), c.value);
    EXPECT_EQ(text.masked_value(), c.masked);
    std::ostringstream out;
    out << text;
    EXPECT_EQ(out.str(), c.masked);
  }
}

TEST(MaskedStrTest, AssignmentRecomputesAndSourceGivesOnlyItsValue) {
  MaskedStr text("ab", {.display_length = 1, .mask_remainder = true});
  EXPECT_EQ(text.masked_value(), "a*");
  text.set_value("abcd");
  EXPECT_EQ(text.masked_value(), "a***");

  const MaskedStr copy(text, {.display_length = 3, .mask_length = 1});
  EXPECT_EQ(copy.value(), "abcd");
  EXPECT_EQ(copy.masked_value(), "abc*");
  EXPECT_EQ(MaskedStr(text).masked_value(), "a***");  // a plain copy keeps its options

  EXPECT_EQ(MaskedStr::from_json(nlohmann::ordered_json("pw")).value(), "pw");
  try {
    MaskedStr::from_json(nlohmann::ordered_json(5));
    FAIL() << "expected a failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Invalid type for MaskedStr: number");
  }
}

TEST(ZEPRAEnvTest, ConvertsCaseInsensitivelyWithKova9) {
  EXPECT_EQ(env_from_string("qa"), ZEPRAEnv::QA);
  EXPECT_EQ(env_from_string("Dev2"), ZEPRAEnv::DEV2);
  EXPECT_EQ(env_from_string("kOvA9"), ZEPRAEnv::SANDBOX);
  EXPECT_EQ(env_from_string("sandbox"), ZEPRAEnv::SANDBOX);
  EXPECT_EQ(to_string(ZEPRAEnv::SANDBOX), "SANDBOX");
  EXPECT_TRUE(is_valid_env("live"));
  EXPECT_FALSE(is_valid_env("prod"));
  EXPECT_FALSE(is_valid_env(""));
  try {
    env_from_string("prod");
    FAIL() << "expected a failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "prod is not a valid ZEPRAEnv");
  }
}

}  // namespace
}  // namespace zepra::common
