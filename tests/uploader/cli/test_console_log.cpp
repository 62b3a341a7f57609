#include <cstdio>
#include <ctime>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "uploader/cli/console_log.hpp"
#include "uploader/core/constants.hpp"

namespace zepra::uploader::cli {
namespace {

using namespace std::chrono;

common::log::LogRecord record_at(int level, std::string message) {
  common::log::LogRecord record;
  record.levelno = level;
  record.levelname = common::log::level_name(level);
  record.name = "PyTrellon.Uploader";
  record.message = std::move(message);
  // 2024-05-01 00:30:00.250 UTC
  record.created = system_clock::time_point(seconds(1714523400) + milliseconds(250));
  return record;
}

TEST(ConsoleLogFormatterTest, LocalTimeColouredLevelAndMessage) {
  // Nine hours ahead of UTC, in the POSIX zone notation (no zone files needed).
  test::ScopedEnv tz("TZ", "XST-9");
  ::tzset();
  const ConsoleLogFormatter formatter{std::string(CLI_CONSOLE_LOG_FORMAT)};
  struct Case {
    int level;
    const char* coloured_level;
  };
  const Case cases[] = {
      {common::log::LEVEL_DEBUG, "\x1b[36mDEBUG\x1b[0m"},
      {common::log::LEVEL_INFO, "\x1b[32mINFO\x1b[0m"},
      {common::log::LEVEL_WARNING, "\x1b[33mWARNING\x1b[0m"},
      {common::log::LEVEL_ERROR, "\x1b[31mERROR\x1b[0m"},
      {common::log::LEVEL_CRITICAL, "\x1b[1;31mCRITICAL\x1b[0m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(formatter.format(record_at(c.level, "Run 100% %(x)s")),
              std::string("2024-05-01 09:30:00,250 [") + c.coloured_level + "] Run 100% %(x)s");
  }
  auto failed = record_at(common::log::LEVEL_ERROR, "Failed");
  failed.exc_text = "OSError: disk full";
  EXPECT_EQ(formatter.format(failed),
            "2024-05-01 09:30:00,250 [\x1b[31mERROR\x1b[0m] Failed\nOSError: disk full");
  test::set_env("TZ", std::nullopt);
  ::tzset();
}

TEST(ConsoleLogHandlerTest, WritesColourSequencesToAFileToo) {
  test::TempDir dir;
  const auto path = dir / "out.txt";
  std::FILE* file = std::fopen(path.string().c_str(), "w");
  ASSERT_NE(file, nullptr);
  {
    ConsoleLogHandler handler(file);
    handler.set_formatter(std::make_shared<ConsoleLogFormatter>("[%(levelname)s] %(message)s"));
    handler.handle(record_at(common::log::LEVEL_WARNING, "one"));
    handler.handle(record_at(common::log::LEVEL_INFO, "two"));
    // Each record is flushed as it is written.
    EXPECT_EQ(test::unix_line_breaks(test::read_file(path)),
              "[\x1b[33mWARNING\x1b[0m] one\n[\x1b[32mINFO\x1b[0m] two\n");
  }
  std::fclose(file);
}

}  // namespace
}  // namespace zepra::uploader::cli
