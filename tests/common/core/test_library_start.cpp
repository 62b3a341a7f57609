#include <gtest/gtest.h>

#include "common/core/constants.hpp"
#include "common/core/library_start.hpp"
#include "common/log/level_specific_formatter.hpp"
#include "common/log/logger.hpp"

namespace zepra::common {
namespace {

TEST(LibraryStartTest, VersionDeprecationCheck) {
  struct Case {
    std::optional<std::string> version;
    std::string warning_threshold;
    std::string error_threshold;
    std::optional<std::string> warning;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {std::nullopt, "9.0.0", "9.0.0", std::nullopt, std::nullopt},
      {"0.1.0.1", "0.0.0", "0.0.0", std::nullopt, std::nullopt},
      {"0.0.0.1", "0.0.0", "0.0.0", std::nullopt, std::nullopt},
      {"1.2", "1.2.0", "1.0.0", "pytrellon-common Version 1.2 is deprecated.", std::nullopt},
      {"1.10.0", "1.9.9", "1.2.0", std::nullopt, std::nullopt},
      {"1.0.0", "1.2.0", "1.0", std::nullopt,
       "pytrellon-common Version 1.0.0 is no longer supported."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.value_or("None"));
    if (c.error) {
      try {
        check_version_deprecation(c.version, c.warning_threshold, c.error_threshold);
        ADD_FAILURE() << "no error";
      } catch (const DeprecationError& e) {
        EXPECT_EQ(e.what(), *c.error);
      }
    } else {
      EXPECT_EQ(check_version_deprecation(c.version, c.warning_threshold, c.error_threshold),
                c.warning);
    }
  }
  EXPECT_THROW(compare_release_versions("1.x", "1.0"), ValueError);
  EXPECT_EQ(installed_library_version(), "0.1.0.1");
}

TEST(LibraryStartTest, StartSetsUpTheCommonLoggersOnce) {
  start_library();
  for (std::string_view name : ALL_COMMON_LOGGER_NAMES) {
    SCOPED_TRACE(name);
    log::Logger& logger = log::get_logger(name);
    EXPECT_EQ(logger.level(), log::LEVEL_INFO);
    EXPECT_TRUE(logger.propagate());
    EXPECT_TRUE(logger.handlers().empty());
    ASSERT_EQ(logger.filters().size(), 1u);
    EXPECT_NE(
        std::dynamic_pointer_cast<log::DesignatedPackagesOnlyStackFilter>(logger.filters()[0]),
        nullptr);
  }
  log::get_logger(UTIL_LOGGER_NAME).set_level(log::LEVEL_ERROR);
  start_library();  // a second start changes nothing
  EXPECT_EQ(log::get_logger(UTIL_LOGGER_NAME).level(), log::LEVEL_ERROR);
  log::get_logger(UTIL_LOGGER_NAME).set_level(log::LEVEL_INFO);
}

}  // namespace
}  // namespace zepra::common
