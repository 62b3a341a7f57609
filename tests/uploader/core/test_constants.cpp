/*
 * Checks the names that the uploader derives from its environment, and that the log file name,
 * once built, stays the same for the process.
 */
#include <regex>

#include <gtest/gtest.h>

#include "uploader/core/constants.hpp"

namespace zepra::uploader {
namespace {

TEST(UploaderConstantsTest, DataDirectoryNamesPerEnvironment) {
  using common::ZEPRAEnv;
  const std::pair<ZEPRAEnv, std::string> cases[] = {
      {ZEPRAEnv::DEV, "ZEPRAUploaderCLIDEV"},       {ZEPRAEnv::DEV2, "ZEPRAUploaderCLIDEV2"},
      {ZEPRAEnv::QA, "ZEPRAUploaderCLIQA"},         {ZEPRAEnv::QA2, "ZEPRAUploaderCLIQA2"},
      {ZEPRAEnv::SANDBOX, "ZEPRAUploaderCLIKOVA9"}, {ZEPRAEnv::LIVE, "ZEPRAUploaderCLI"},
  };
  for (const auto& [env, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::string(to_string(UploaderAppType::CLI_BOOTSTRAPPER)) +
                  std::string(ENV_POSTFIX_MAP(env)),
              name);
    // The first 16 characters are "ZEPRAUploaderCLI", so "ZEPRAUploaderCLIDEV2" leaves "DEV2". The
    // live name is exactly that long and leaves an empty postfix.
    EXPECT_EQ(ENV_INSTALL_NAME_MAP(env), "ZEPRAUploader" + name.substr(16));
  }
}

TEST(UploaderConstantsTest, LogFileNameIsFixedOncePerProcess) {
  const std::string first = LOG_FILE_NAME_FORMAT();
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)")))
      << first;
  // Equal addresses show that one stored string is returned, not a new one per call.
  EXPECT_EQ(&LOG_FILE_NAME_FORMAT(), &LOG_FILE_NAME_FORMAT());
  EXPECT_EQ(LOG_FILE_NAME_FORMAT(), first);
}

}  // namespace
}  // namespace zepra::uploader
