#include <cstdlib>
#include <ctime>
#include <mutex>

#include <gtest/gtest.h>

#include "common/core/library_start.hpp"
#include "common/log/level_specific_formatter.hpp"
#include "common/log/logger_setup.hpp"
#include "common/util/error.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/windows_skip.hpp"
#include "uploader/core/log_formats.hpp"

namespace zepra::common::log {
namespace {

using CaptureHandler = test::RenderedLogCapture;

// Sets TZ for the test's duration.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    test::set_env("TZ", zone);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      test::set_env("TZ", *old_);
    } else {
      test::set_env("TZ", std::nullopt);
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Builds a record whose fields are fixed except for level and time, so that expected lines can be
// written out in full. The function name is a whole signature on purpose: formatters are expected
// to shorten it to "run".
LogRecord record_at(int level, std::chrono::system_clock::time_point created) {
  LogRecord record;
  record.levelno = level;
  record.levelname = level_name(level);
  record.name = "Test.Fmt";
  record.message = "msg";
  record.created = created;
  record.filename = "file.cpp";
  record.func_name = "void zepra::Thing::run(int)";
  record.lineno = 7;
  return record;
}

TEST(LevelSpecificFormatterTest, EachLevelUsesItsOwnFormatAndOthersTheDefault) {
  const LevelFormatMap formats = resolve_log_formats(Json::parse(R"({
      "DEBUG": {"format_str": "D|%(levelname)s|%(message)s"},
      "INFO": {"format_str": "I|%(name)s|%(levelno)d"},
      "WARNING": {"format_str": "W|%(filename)s:%(lineno)d %(funcName)s %(module)s"},
      "ERROR": {"format_str": "E|%(levelname)-8s|100%%"},
      "CRITICAL": {"format_str": "C|%(levelname)10s|"}})"));
  const LevelSpecificFormatter formatter(formats);
  // The clock's epoch, which the default format prints as 1970-01-01 00:00:00,000.
  const auto t = std::chrono::system_clock::time_point{};
  EXPECT_EQ(formatter.format(record_at(LEVEL_DEBUG, t)), "D|DEBUG|msg");
  EXPECT_EQ(formatter.format(record_at(LEVEL_INFO, t)), "I|Test.Fmt|20");
  // Two fields are derived here: funcName is cut from "void zepra::Thing::run(int)" to "run", and
  // module is the file name without its extension, "file".
  EXPECT_EQ(formatter.format(record_at(LEVEL_WARNING, t)), "W|file.cpp:7 run file");
  // A minus sign pads on the right: "ERROR" has 5 characters and the width is 8, so three spaces
  // follow. The doubled percent sign comes out as one.
  EXPECT_EQ(formatter.format(record_at(LEVEL_ERROR, t)), "E|ERROR   |100%");
  // Without the minus sign the padding goes on the left: 8 characters in a width of 10 give two
  // leading spaces.
  EXPECT_EQ(formatter.format(record_at(LEVEL_CRITICAL, t)), "C|  CRITICAL|");
  // 25 lies between INFO and WARNING and has no entry of its own. It is not rounded to a
  // neighbour: the default format applies, with "Level 25" as the level's name.
  EXPECT_EQ(formatter.format(record_at(25, t)),
            "1970-01-01 00:00:00,000 <Test.Fmt> [Level 25] msg");

  // A map that lacks a level renders it with the default format.
  LevelFormatMap partial;
  partial.emplace(LEVEL_ERROR, LogFormat("only %(message)s"));
  const LevelSpecificFormatter partial_formatter(partial);
  EXPECT_EQ(partial_formatter.format(record_at(LEVEL_ERROR, t)), "only msg");
  EXPECT_EQ(partial_formatter.format(record_at(LEVEL_INFO, t)),
            "1970-01-01 00:00:00,000 <Test.Fmt> [INFO] msg");
}

TEST(LevelSpecificFormatterTest, AsctimeIsUtcWithMillisecondsWhateverTheLocalZone) {
  // Nine hours ahead of UTC, in a form that both C libraries read.
  const ScopedTimeZone zone("JST-9");
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 4;
  local.tm_mday = 1;
  local.tm_hour = 9;
  local.tm_min = 30;
  local.tm_isdst = 0;
  const std::time_t t = std::mktime(&local);
  const auto created = std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(250);
  EXPECT_EQ(format_utc_asctime(created), "2024-05-01 00:30:00,250");
  const LevelSpecificFormatter formatter(resolve_log_formats(std::nullopt));
  EXPECT_EQ(formatter.format(record_at(LEVEL_INFO, created)),
            "2024-05-01 00:30:00,250 <Test.Fmt> [INFO] msg");
}

// The date and time up to the second are kept from the record before: each
// step of this walk through the calendar must still give its own text.
TEST(LevelSpecificFormatterTest, AsctimeFollowsEachRecordAcrossSecondsDaysAndYears) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // The order of the steps matters, since each one is judged against text that may be left from
  // the step before. Nanoseconds are used as the common unit so that a time just short of a full
  // second, and one just before the epoch, can be expressed.
  const struct {
    nanoseconds since_epoch;
    const char* text;
  } steps[] = {
      {milliseconds(1714523400250), "2024-05-01 00:30:00,250"},
      {milliseconds(1714523400999), "2024-05-01 00:30:00,999"},       // the same second
      {milliseconds(1714523401000), "2024-05-01 00:30:01,000"},       // the next second
      {nanoseconds(1714523401999999999), "2024-05-01 00:30:01,999"},  // never rounded up
      {milliseconds(1714523459999), "2024-05-01 00:30:59,999"},
      {milliseconds(1714523460000), "2024-05-01 00:31:00,000"},  // the next minute
      {milliseconds(1714521599999), "2024-04-30 23:59:59,999"},  // the clock set back
      {milliseconds(1714521600000), "2024-05-01 00:00:00,000"},  // the next day and month
      {milliseconds(1709164799500), "2024-02-28 23:59:59,500"},
      {milliseconds(1709164800000), "2024-02-29 00:00:00,000"},  // a leap day
      {milliseconds(1735689599999), "2024-12-31 23:59:59,999"},
      {milliseconds(1735689600001), "2025-01-01 00:00:00,001"},  // the next year
      {milliseconds(0), "1970-01-01 00:00:00,000"},
      {milliseconds(-1), "1969-12-31 23:59:59,999"},
      {nanoseconds(-1), "1969-12-31 23:59:59,999"},
      {milliseconds(1714523400250), "2024-05-01 00:30:00,250"},  // the first second again
  };
  // Built once, outside the loop, so that the same formatter meets all the steps in turn.
  const RecordFormatter formatter("%(asctime)s|%(msecs)d");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    const std::chrono::system_clock::time_point created(step.since_epoch);
    EXPECT_EQ(format_utc_asctime(created), step.text);
    const std::string text = formatter.format(record_at(LEVEL_INFO, created));
    // The date, the time and the comma take 20 characters, so the rest is the three-digit
    // milliseconds. Going through a number drops leading zeros, as the plain %(msecs)d does: "001"
    // becomes "1" and "000" becomes "0".
    const std::string msecs = std::to_string(std::stoi(std::string(step.text).substr(20)));
    EXPECT_EQ(text, std::string(step.text) + "|" + msecs);
  }
}

// Outputs render into a buffer they keep: the text appended after what the
// buffer holds is the record's text alone, line breaks before the exception
// and stack text included.
TEST(LevelSpecificFormatterTest, FormatToAppendsTheTextThatFormatGives) {
  LogRecord plain = record_at(LEVEL_WARNING, {});
  LogRecord with_exception = plain;
  with_exception.exc_text = "ValueError: bad";
  LogRecord empty_exception = plain;
  empty_exception.exc_text = "";
  LogRecord with_stack = with_exception;
  // Ends in two line breaks to show that trailing breaks of the stack text are dropped; the last
  // expectation of this test ends right after "in f".
  with_stack.stack_text = "  File \"a.cpp\", line 1, in f\n\n";
  const struct {
    const char* format;
    const LogRecord* record;
  } cases[] = {
      {"%(levelname)-9s|%(levelname)9s|%(module)s:%(lineno)d %(funcName)s", &plain},
      {"%(levelno)d %(name)s %(message)s", &with_exception},
      {"%(message)s", &with_stack},
      {"", &with_exception},   // nothing before the block: no line break either
      {"", &empty_exception},  // and no line break of the earlier text taken away
      {"trailing\n\n", &with_stack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const RecordFormatter formatter(c.format);
    // The reference is what format gives for the same record, so this loop proves only that the
    // two methods agree. The exact text is pinned after the loop.
    const std::string alone = formatter.format(*c.record);
    // The third prefix ends in a line break, which would expose a formatter that trims the whole
    // buffer or looks at its last character instead of at its own part.
    for (const std::string before : {"", "earlier record", "earlier line\n"}) {
      std::string out = before;
      formatter.format_to(out, *c.record);
      EXPECT_EQ(out, before + alone);
    }
  }
  const LevelSpecificFormatter by_level(resolve_log_formats(std::nullopt));
  std::string out = "x";
  by_level.format_to(out, with_stack);
  EXPECT_EQ(out,
            "x1970-01-01 00:00:00,000 <Test.Fmt> [WARNING] msg\nValueError: bad\n"
            "  File \"a.cpp\", line 1, in f");
}

TEST(LevelSpecificFormatterTest, ExceptionAndStackTextFollowTheLine) {
  const LevelSpecificFormatter formatter(resolve_log_formats(std::nullopt));
  LogRecord record = record_at(LEVEL_ERROR, {});
  record.exc_text = "ValueError: bad";
  record.stack_text = "  File \"a.cpp\", line 1, in f\n";
  EXPECT_EQ(formatter.format(record),
            "1970-01-01 00:00:00,000 <Test.Fmt> [ERROR] msg\nValueError: bad\n"
            "  File \"a.cpp\", line 1, in f");
  // Empty stack text counts as none: neither the text nor a line break for it is added.
  record.stack_text = "";
  EXPECT_EQ(formatter.format(record),
            "1970-01-01 00:00:00,000 <Test.Fmt> [ERROR] msg\nValueError: bad");
}

TEST(LevelSpecificFormatterTest, MalformedFormatsAreRejected) {
  // In turn: a placeholder that is never closed, a conversion letter that is not accepted, and a
  // field that does not exist. The constructor throws, so a bad format shows up before any record
  // is rendered.
  for (const char* format : {"%(asctime", "%(message)x", "%(unknown)s"}) {
    SCOPED_TRACE(format);
    EXPECT_THROW(RecordFormatter{format}, ValueError);
  }
}

// Loggers set up with the uploader's default formats, logging from here (a
// source path outside the filters' packages unless named explicitly).
class LevelDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { start_library(); }

  // Attaches the fixture's capture to the named logger with the given formats. The level is DEBUG
  // so that no call in these tests is dropped for its level.
  Logger& setup(std::string_view name, const Json& formats) {
    Logger* logger = setup_logger(
        name, {.log_level = "DEBUG", .log_formats = formats, .custom_handlers = {{capture_}}});
    // GoogleTest's ASSERT macros return without a value, so they cannot be used in a function that
    // returns a reference.
    EXPECT_NE(logger, nullptr);
    return *logger;
  }
  std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
};

TEST_F(LevelDefaultsTest, ErrorCarriesTheExceptionBeingHandledUnlessTheCallSaysNo) {
  Logger& logger = setup("Test.Defaults.Exc", uploader::DEFAULT_LOG_FORMATS());
  try {
    throw ValueError("broken value");
  } catch (...) {
    // No option is given, so the format's own setting decides: the default ERROR format adds the
    // exception being handled, the INFO one does not.
    logger.error("failed");
    // An option in the call wins over the format in both directions, off here and on in the next
    // call.
    logger.error("quiet", {.exc_info = false});
    logger.info("with", {.exc_info = true});
    logger.info("without");
  }
  // The handler has been left, so no exception is current and the line must end with the message
  // although ERROR asks for one.
  logger.error("nothing in flight");
  const auto lines = capture_->lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].ends_with("[ERROR] failed\nValueError: broken value")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[ERROR] quiet")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("[INFO] with\nValueError: broken value")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with("[INFO] without")) << lines[3];
  EXPECT_TRUE(lines[4].ends_with("[ERROR] nothing in flight")) << lines[4];
}

// Collects the quoted path of each frame line in a rendered stack, in printed order. Text without
// frames gives an empty list.
std::vector<std::string> frame_paths(const std::string& text) {
  std::vector<std::string> paths;
  const std::string marker = "  File \"";
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const auto begin = at + marker.size();
    paths.push_back(text.substr(begin, text.find('"', begin) - begin));
  }
  return paths;
}

// Kept out of line so that it stays a stack frame of its own, which the test looks for by name and
// by its place after the caller.
[[gnu::noinline]] void log_critical_from_test_source(Logger& logger) {
  try {
    throw RuntimeError("fatal");
  } catch (...) {
    // The stack output quotes this source line, and the test compares it word for word.
    logger.critical("stopping");
  }
}

TEST_F(LevelDefaultsTest, CriticalCarriesOnlyFramesOfTheDesignatedSources) {
  ZEPRA_SKIP_ON_WINDOWS(
      "stack frames on Windows name modules and addresses, no source files, so no frame passes the "
      "source filter");
  // Frames of the library (mapped to "pytrellon/...") and of this test file.
  Json formats = uploader::DEFAULT_LOG_FORMATS();
  formats["CRITICAL"]["stack_trace_filter"] = {"pytrellon", "test_level_specific_formatter"};
  Logger& logger = setup("Test.Defaults.Stack", formats);
  log_critical_from_test_source(logger);
  const auto lines = capture_->lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& text = lines[0];
  EXPECT_NE(text.find("[CRITICAL] stopping\nRuntimeError: fatal\n  File \""), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Stack (most recent call last)"), std::string::npos) << text;
  const auto paths = frame_paths(text);
  ASSERT_FALSE(paths.empty()) << text;
  bool saw_test = false;
  bool saw_library = false;
  for (const std::string& path : paths) {
    const bool test_frame = path.find("test_level_specific_formatter") != std::string::npos;
    const bool library_frame = path.find("pytrellon") != std::string::npos;
    EXPECT_TRUE(test_frame || library_frame) << path;
    saw_test |= test_frame;
    saw_library |= library_frame;
  }
  EXPECT_TRUE(saw_test) << text;
  EXPECT_TRUE(saw_library) << text;
  // The frame of the logging call, with its line number and source line.
  EXPECT_NE(text.find("log_critical_from_test_source(zepra::common::log::Logger&)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n    logger.critical(\"stopping\");"), std::string::npos) << text;
  // Outermost first: the test body comes before the helper it calls.
  EXPECT_LT(text.find("CriticalCarriesOnlyFramesOfTheDesignatedSources"),
            text.find("log_critical_from_test_source(zepra"));
}

TEST_F(LevelDefaultsTest, EmptyFilterPrintsNoStackAndOtherLevelsStayUnfiltered) {
  Logger& logger = setup("Test.Defaults.Empty", Json::parse(R"({
      "DEFAULT": {"stack_info": true, "stack_trace_filter": null},
      "WARNING": {"stack_info": true, "stack_trace_filter": ["no-such-source"]}})"));
  // A null filter is an empty list of sources, which keeps no frame, so nothing follows the
  // message even though stack_info is on.
  logger.info("plain");
  // Here the filter has an entry but no frame matches it. The result is the same as for an empty
  // list, with no heading left behind.
  logger.warning("nothing kept");
  logger.log(25, "level 25");
  const auto lines = capture_->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("[INFO] plain")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[WARNING] nothing kept")) << lines[1];
  // Level 25 takes INFO's defaults (stack on) and keeps the whole stack.
  EXPECT_NE(lines[2].find("[Level 25] level 25\nStack (most recent call last):\n  File \""),
            std::string::npos)
      << lines[2];
}

}  // namespace
}  // namespace zepra::common::log
