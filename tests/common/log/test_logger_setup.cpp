/*
 * Checks how settings become a working logger: first the resolution of formats and levels, then
 * whole set-ups with their outputs, failures, propagation and delivery of records. Loggers are
 * looked up by name and outlive a test, so a test that changes a shared one has to put it back, as
 * ScopedCapture does for the level and output it sets. A failed set-up returns null and logs its
 * reason to LOG_LOGGER_NAME, where a ScopedCapture made beforehand picks it up. Outputs are judged
 * by the text that arrives in them, read from capture handlers, from files in a temporary
 * directory or from stderr.
 */
#include <mutex>

#include <gtest/gtest.h>

#include "common/core/constants.hpp"
#include "common/core/library_start.hpp"
#include "common/log/handlers.hpp"
#include "common/log/level_specific_formatter.hpp"
#include "common/log/logger_setup.hpp"
#include "common/util/error.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_skip.hpp"

namespace zepra::common::log {
namespace {

using CaptureHandler = test::RenderedLogCapture;

// Captures the records reaching `name`'s outputs for the test's duration,
// with `name` at `level`.
class ScopedCapture {
 public:
  // Members are initialised in the order of their declaration: logger_ is bound before old_level_
  // is read through it, and handler_ already exists when the body adds it. The old level has to be
  // saved here, before the body overwrites it.
  explicit ScopedCapture(std::string_view name, int level = LEVEL_DEBUG)
      : logger_(get_logger(name)), old_level_(logger_.level()) {
    // With this format a captured line is the level and the message alone, such as "[ERROR] Failed
    // to setup logger: ...", with no time or logger name to allow for.
    handler_->set_formatter(std::make_shared<RecordFormatter>("[%(levelname)s] %(message)s"));
    logger_.add_handler(handler_);
    logger_.set_level(level);
  }
  // Runs on an early return from a failed ASSERT too, so the logger goes back to its former level
  // and loses this output whichever way the test ends.
  ~ScopedCapture() {
    logger_.remove_handler(handler_);
    logger_.set_level(old_level_);
  }
  std::vector<std::string> lines() const { return handler_->lines(); }
  // Ends every line with a line break, so text searched for is found whichever record holds it;
  // the result is empty if nothing was captured.
  std::string joined() const {
    std::string out;
    for (const auto& line : lines()) out += line + "\n";
    return out;
  }

 private:
  Logger& logger_;
  int old_level_;
  // Shared with the logger between the constructor and the destructor; this reference keeps the
  // captured lines readable in the meantime.
  std::shared_ptr<CaptureHandler> handler_ = std::make_shared<CaptureHandler>();
};

Json parse(std::string_view text) { return Json::parse(text); }

// GoogleTest builds a new fixture for each test, so every test has an empty directory of its own
// and fixed names such as "order.log" cannot clash between tests.
class LoggerSetupTest : public ::testing::Test {
 protected:
  // Runs before each test, so several tests in one process call start_library() repeatedly.
  void SetUp() override { start_library(); }
  test::TempDir dir_;
};

// Levels without an entry of their own take the DEFAULT entry, or the built-in format if there is
// none. In the first case only ERROR is given, so index 3 has its text and exc_info while the
// other four stay at "D" and false.
TEST_F(LoggerSetupTest, FormatMapResolution) {
  struct Case {
    const char* name;
    const char* formats;
    // Expected format_str per level DEBUG..CRITICAL ("D" = the default format).
    std::array<const char*, 5> format_strs;
    // In the same level order as format_strs.
    std::array<bool, 5> exc_info;
  };
  // Keys match a level whatever their case, but "WARN" is not a level name and changes nothing.
  // The duplicate case relies on the JSON object keeping the order of the text: "info" and "INFO"
  // are two keys for level 20 and the later one gives "b". Sorted keys would put "INFO" first and
  // let "a" win.
  const Case cases[] = {
      {"only ERROR",
       R"({"ERROR": {"format_str": "E %(message)s", "exc_info": true}})",
       {"D", "D", "D", "E %(message)s", "D"},
       {false, false, false, true, false}},
      {"lower-case default and Error",
       R"({"default": {"format_str": "d %(message)s"}, "Error": {"format_str": "e %(message)s"}})",
       {"d %(message)s", "d %(message)s", "d %(message)s", "e %(message)s", "d %(message)s"},
       {false, false, false, false, false}},
      {"WARN ignored",
       R"({"DEFAULT": {"format_str": "d %(message)s"}, "WARN": {"format_str": "w %(message)s"}})",
       {"d %(message)s", "d %(message)s", "d %(message)s", "d %(message)s", "d %(message)s"},
       {false, false, false, false, false}},
      {"later duplicate wins",
       R"({"info": {"format_str": "a %(message)s"}, "INFO": {"format_str": "b %(message)s"}})",
       {"D", "b %(message)s", "D", "D", "D"},
       {false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LevelFormatMap formats = resolve_log_formats(parse(c.formats));
    // One entry per level however few the input names, which is also why the ignored "WARN" must
    // not add a sixth.
    ASSERT_EQ(formats.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      // The map is keyed by the level's number, not its position: i = 3 looks up 40, the ERROR
      // entry.
      const LogFormat& format = formats.at(VALID_LOG_LEVEL_INT[i]);
      // Turned into a std::string so that == compares the text; two const char pointers would
      // compare addresses.
      const std::string expected = std::string(c.format_strs[i]) == "D"
                                       ? std::string(DEFAULT_LOG_FORMAT_STR)
                                       : c.format_strs[i];
      EXPECT_EQ(format.format_str(), expected) << VALID_LOG_LEVEL_STR[i];
      EXPECT_EQ(format.exc_info(), c.exc_info[i]) << VALID_LOG_LEVEL_STR[i];
      // No case sets a filter, so every level must have the default one, including levels whose
      // entry sets other fields.
      EXPECT_EQ(format.stack_trace_filter(), DEFAULT_STACK_TRACE_FILTER_PACKAGES());
    }
  }
}

// An explicit null means an empty filter, a missing field means the default packages, and a list
// is taken as it is. Treating null like a missing field would bring the default filter back for
// someone who turned it off.
TEST_F(LoggerSetupTest, StackTraceFilterKeepsItsThreeCases) {
  const LevelFormatMap formats = resolve_log_formats(parse(
      R"({"DEBUG": {"stack_trace_filter": null}, "INFO": {}, "ERROR": {"stack_trace_filter": ["x", "y"]}})"));
  EXPECT_TRUE(formats.at(LEVEL_DEBUG).stack_trace_filter().empty());
  EXPECT_EQ(formats.at(LEVEL_INFO).stack_trace_filter(), DEFAULT_STACK_TRACE_FILTER_PACKAGES());
  EXPECT_EQ(formats.at(LEVEL_ERROR).stack_trace_filter(), (std::vector<std::string>{"x", "y"}));
  // A std::nullopt given directly to LogFormat has the same effect as null in the JSON.
  EXPECT_TRUE(LogFormat("%(message)s", false, false, std::nullopt).stack_trace_filter().empty());
}

// The settings are well-formed JSON, so parse() accepts them and it is the set-up that has to
// reject them. It does so with a null result and a record, not an exception, and the record names
// the error type and the offending field or kind.
TEST_F(LoggerSetupTest, InvalidSettingsFailTheSetupWithTheirMessage) {
  struct Case {
    const char* name;
    LoggerSetupArgs args;
    const char* message;
  };
  const Case cases[] = {
      {"unknown field",
       {.log_formats = parse(R"({"ERROR": {"format": "x"}})")},
       "Failed to setup logger: TypeError: Unknown log format field: 'format'"},
      {"entry not a map",
       {.log_formats = parse(R"({"ERROR": "x"})")},
       "Failed to setup logger: TypeError: Invalid log format type: Should be dict or LogFormat, "
       "Got str."},
      {"filter of a wrong kind",
       {.log_formats = parse(R"({"ERROR": {"stack_trace_filter": 3}})")},
       "Failed to setup logger: TypeError: Invalid stack trace filter type: Should be dict or "
       "StackTraceFilter, Got int."},
      {"fractional level",
       {.log_level = 20.5},
       "Failed to setup logger: TypeError: Invalid log level type: Should be int or str, Got "
       "float."},
      {"unknown placeholder",
       {.log_formats = parse(R"({"DEFAULT": {"format_str": "%(nope)s"}})")},
       "Failed to setup logger: ValueError: Invalid log format field: 'nope'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that the count below covers this case's records alone.
    ScopedCapture log_messages(LOG_LOGGER_NAME);
    EXPECT_EQ(setup_logger("Test.Setup.Invalid", c.args), nullptr);
    const auto lines = log_messages.lines();
    // Exactly one record even with the capture at DEBUG: a failed set-up does not also log the
    // settings dump. The assertion also guards lines[0] below.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("[ERROR]"), std::string::npos);
  }
}

TEST_F(LoggerSetupTest, LevelResolution) {
  struct Case {
    Json level;
    int expected;
  };
  // Names match in any case, but a number must be exactly one of the levels. Anything else of an
  // accepted kind falls back to INFO: "warn", 25, -10 and true all give 20.
  const Case cases[] = {{"debug", 10}, {"Warning", 30},  {"warn", 20}, {25, 20},
                        {40, 40},      {"CRITICAL", 50}, {-10, 20},    {true, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level.dump());
    EXPECT_EQ(resolve_log_level(c.level), c.expected);
    // The same logger is set up again for each case, so its level must follow the latest call and
    // not keep the previous one.
    Logger* logger = setup_logger("Test.Setup.Level", {.log_level = c.level});
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->level(), c.expected);
  }
  // A fraction and null are errors, not a fallback to INFO. Called directly the function throws;
  // through setup_logger the same error becomes a null result.
  EXPECT_THROW(resolve_log_level(Json(2.5)), TypeError);
  EXPECT_THROW(resolve_log_level(Json()), TypeError);
}

TEST_F(LoggerSetupTest, FileOutputInNewDirectoriesAndTheSettingsDump) {
  // Has to be in place before the set-up and at DEBUG, since the settings dump is a DEBUG record
  // logged during that call.
  ScopedCapture log_messages(LOG_LOGGER_NAME);
  // Neither "a" nor "b" exists yet, so the set-up must create both to open the file.
  const auto file = dir_ / "a" / "b" / "x.log";
  Logger* logger = setup_logger("Test.Setup.File", {.log_level = "DEBUG", .log_file_path = file});
  ASSERT_NE(logger, nullptr);
  logger->info("hello ✓");
  logger->debug("details");

  const std::string text = test::unix_line_breaks(test::read_file(file));
  EXPECT_NE(text.find("<Test.Setup.File> [INFO] hello ✓\n"), std::string::npos) << text;
  EXPECT_NE(text.find("<Test.Setup.File> [DEBUG] details\n"), std::string::npos) << text;

  const auto lines = log_messages.lines();
  ASSERT_FALSE(lines.empty());
  // The dump is the last record captured: the two messages above went to another logger.
  const std::string& dump = lines.back();
  const std::string marker = "[DEBUG] Successfully setup logger:\n";
  const auto at = dump.find(marker);
  ASSERT_NE(at, std::string::npos) << dump;
  // Everything after the marker must be JSON, or the parse below throws and fails the test.
  const std::string json_text = dump.substr(at + marker.size());
  EXPECT_NE(json_text.find("\n    \"logger_name\": \"Test.Setup.File\""), std::string::npos);
  const Json settings = Json::parse(json_text);
  // The dump shows the resolved path, which can differ from the one passed in, for instance if the
  // temporary directory is reached through a link.
  EXPECT_EQ(settings["log_file_path"], std::filesystem::weakly_canonical(file).string());
  EXPECT_EQ(settings["log_level"], 10);
  std::vector<std::string> keys;
  // JSON object keys are strings, so the level numbers appear as "10" to "50".
  for (const auto& [key, value] : settings["log_formats"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"10", "20", "30", "40", "50"}));
  EXPECT_EQ(settings["log_formats"]["40"]["format_str"], DEFAULT_LOG_FORMAT_STR);
  // Comparing vectors checks the order of the fields as well as their names.
  std::vector<std::string> top;
  for (const auto& [key, value] : settings.items()) top.push_back(key);
  EXPECT_EQ(top, (std::vector<std::string>{"logger_name", "log_file_path", "log_level",
                                           "log_formats", "to_stdout", "propagate"}));
}

TEST_F(LoggerSetupTest, SecondSetupReplacesTheFirstOnesOutputs) {
  const auto first = dir_ / "first.log";
  const auto second = dir_ / "second.log";
  auto custom = std::make_shared<CaptureHandler>();
  Logger* logger =
      setup_logger("Test.Setup.Twice", {.log_file_path = first, .custom_handlers = {{custom}}});
  ASSERT_NE(logger, nullptr);
  logger->info("one");
  // The same name gives the same logger object, so pointers that callers already hold see the new
  // settings.
  ASSERT_EQ(setup_logger("Test.Setup.Twice", {.log_level = "WARNING", .log_file_path = second}),
            logger);
  // INFO is 20 and the new level is 30, so this record reaches no output.
  logger->info("dropped");
  logger->warning("two");

  // The second file's output alone: the first file's and the custom one are both gone.
  EXPECT_EQ(logger->handlers().size(), 1u);
  EXPECT_EQ(logger->level(), LEVEL_WARNING);
  const std::string first_text = test::read_file(first);
  EXPECT_NE(first_text.find("one"), std::string::npos);
  EXPECT_EQ(first_text.find("two"), std::string::npos);
  // The file is still open here, so a record must be readable as soon as the logging call returns.
  const std::string second_text = test::read_file(second);
  EXPECT_EQ(second_text.find("one"), std::string::npos);
  EXPECT_EQ(second_text.find("dropped"), std::string::npos);
  EXPECT_NE(second_text.find("two"), std::string::npos);
  EXPECT_EQ(custom->lines().size(), 1u);
  // Each set-up replaces the filter of the one before; adding another would leave two here.
  EXPECT_EQ(logger->filters().size(), 1u);
}

// Outputs are attached as file, stdout, then custom ones in the order given. The flag beside a
// custom output chooses its format: true gives it the logger's format, false leaves it its own.
TEST_F(LoggerSetupTest, OutputOrderAndCustomFormatterChoice) {
  auto global = std::make_shared<CaptureHandler>();
  auto own = std::make_shared<CaptureHandler>();
  const auto file = dir_ / "order.log";
  Logger* logger =
      setup_logger("Test.Setup.Order", {.log_file_path = file,
                                        .to_stdout = true,
                                        .custom_handlers = {{global, true}, {own, false}}});
  ASSERT_NE(logger, nullptr);
  const auto handlers = logger->handlers();
  ASSERT_EQ(handlers.size(), 4u);
  EXPECT_NE(std::dynamic_pointer_cast<FileHandler>(handlers[0]), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<StdoutHandler>(handlers[1]), nullptr);
  EXPECT_EQ(handlers[2], global);
  EXPECT_EQ(handlers[3], own);
  logger->info("message");
  EXPECT_EQ(own->lines(), (std::vector<std::string>{"message"}));
  ASSERT_EQ(global->lines().size(), 1u);
  EXPECT_NE(global->lines()[0].find("<Test.Setup.Order> [INFO] message"), std::string::npos);
}

TEST_F(LoggerSetupTest, FailedFileOpenLeavesNoOutputsButTheNewLevel) {
  // A regular file used as the parent of "x.log", so neither the directory nor the log file can be
  // created.
  const auto blocker = dir_.write("blocker", "a file where a directory should be");
  auto custom = std::make_shared<CaptureHandler>();
  // Gives the logger an output first, so that the empty list below shows the failed set-up removed
  // it.
  ASSERT_NE(setup_logger("Test.Setup.Partial", {.custom_handlers = {{custom}}}), nullptr);
  ScopedCapture log_messages(LOG_LOGGER_NAME);
  EXPECT_EQ(
      setup_logger("Test.Setup.Partial",
                   {.log_level = "ERROR", .log_file_path = blocker / "x.log", .propagate = true}),
      nullptr);
  // Looked up by name because the failed set-up returned null. The failure is not rolled back: the
  // new level and propagation stay, while the old output is gone and none replaces it.
  Logger& logger = get_logger("Test.Setup.Partial");
  EXPECT_TRUE(logger.handlers().empty());
  EXPECT_EQ(logger.level(), LEVEL_ERROR);
  EXPECT_TRUE(logger.propagate());
  EXPECT_NE(log_messages.joined().find("Failed to setup logger: "), std::string::npos);
}

TEST_F(LoggerSetupTest, RecordsReachParentsOnlyAlongPropagatingLoggers) {
  auto root = std::make_shared<CaptureHandler>();
  auto middle = std::make_shared<CaptureHandler>();
  auto leaf = std::make_shared<CaptureHandler>();
  ASSERT_NE(setup_logger("Test.Prop", {.log_level = "CRITICAL", .custom_handlers = {{root}}}),
            nullptr);
  // Propagation is off unless asked for, so records coming up from the leaf stop at this logger's
  // outputs.
  ASSERT_NE(setup_logger("Test.Prop.Mid", {.custom_handlers = {{middle}}}), nullptr);
  ASSERT_NE(setup_logger("Test.Prop.Mid.Leaf", {.propagate = true, .custom_handlers = {{leaf}}}),
            nullptr);
  // Below the root's level, yet it reaches the root's outputs only if the
  // middle logger propagates: parents' levels are not applied.
  get_logger("Test.Prop.Mid.Leaf").info("first");
  EXPECT_EQ(leaf->lines().size(), 1u);
  EXPECT_EQ(middle->lines().size(), 1u);
  EXPECT_EQ(root->lines().size(), 0u);

  // Set-up closes the earlier outputs, so the middle logger gets a new one.
  auto middle_again = std::make_shared<CaptureHandler>();
  ASSERT_NE(setup_logger("Test.Prop.Mid", {.propagate = true, .custom_handlers = {{middle_again}}}),
            nullptr);
  get_logger("Test.Prop.Mid.Leaf").info("second");
  // Still 1: the replaced output got "first" but not "second".
  EXPECT_EQ(middle->lines().size(), 1u);
  EXPECT_EQ(middle_again->lines().size(), 1u);
  ASSERT_EQ(root->lines().size(), 1u);
  // The record keeps the name of the logger it was logged to, not that of the parent whose output
  // prints it.
  EXPECT_NE(root->lines()[0].find("<Test.Prop.Mid.Leaf> [INFO] second"), std::string::npos);
}

TEST_F(LoggerSetupTest, CommonLoggersWriteToOneFileEachThroughItsOwnOutput) {
  const auto file = dir_ / "common.log";
  const auto loggers = setup_common_loggers({.log_file_path = file});
  ASSERT_EQ(loggers.size(), ALL_COMMON_LOGGER_NAMES.size());
  // Holds addresses, so one output shared by two loggers would count once and make the size
  // smaller than the number of loggers. The loggers keep the outputs alive meanwhile, so no
  // address is reused.
  std::set<Handler*> outputs;
  for (std::size_t i = 0; i < loggers.size(); ++i) {
    EXPECT_EQ(loggers[i].first, ALL_COMMON_LOGGER_NAMES[i]);
    ASSERT_NE(loggers[i].second, nullptr);
    ASSERT_EQ(loggers[i].second->handlers().size(), 1u);
    outputs.insert(loggers[i].second->handlers()[0].get());
  }
  EXPECT_EQ(outputs.size(), loggers.size());
  get_logger(UTIL_LOGGER_NAME).warning("from util");
  get_logger(ROOT_LOGGER_NAME).warning("from root");
  const std::string text = test::read_file(file);
  EXPECT_NE(text.find("<PyTrellon.Common.Util> [WARNING] from util"), std::string::npos);
  EXPECT_NE(text.find("<PyTrellon> [WARNING] from root"), std::string::npos);
  // Back to the library's start-up state: no outputs, propagation on.
  setup_common_loggers({.propagate = true});
  EXPECT_TRUE(get_logger(UTIL_LOGGER_NAME).handlers().empty());
  EXPECT_TRUE(get_logger(UTIL_LOGGER_NAME).propagate());
}

// A custom output belongs to its caller: later set-ups remove it from a
// logger but never close it, so that it keeps working where it still is.
TEST_F(LoggerSetupTest, ACustomOutputHandedToSeveralSetupsKeepsWorking) {
  auto custom = std::make_shared<CaptureHandler>();
  Logger* a = setup_logger("Test.Setup.SharedA", {.custom_handlers = {{custom, false}}});
  // Here the output being removed is also the one being added.
  ASSERT_EQ(setup_logger("Test.Setup.SharedA", {.custom_handlers = {{custom, false}}}), a);
  a->info("after the second set-up");
  Logger* b = setup_logger("Test.Setup.SharedB", {.custom_handlers = {{custom, false}}});
  ASSERT_NE(b, nullptr);
  setup_logger("Test.Setup.SharedA");  // A lets go of it; B still has it
  a->info("not for the custom output");
  b->info("from the other logger");
  // Comparing the whole list rules out duplicates too: after two set-ups with the same output, a
  // record still arrives once.
  EXPECT_EQ(custom->lines(),
            (std::vector<std::string>{"after the second set-up", "from the other logger"}));
}

TEST_F(LoggerSetupTest, AFileThatCannotBeWrittenIsReportedOnceNamingIt) {
  ZEPRA_SKIP_ON_WINDOWS("writes to /dev/full, which Windows has no counterpart of");
  Logger* logger = setup_logger("Test.Setup.Full", {.log_file_path = "/dev/full"});
  // Opening /dev/full succeeds and only writing to it fails, so the set-up itself reports nothing.
  ASSERT_NE(logger, nullptr);
  ::testing::internal::CaptureStderr();
  // Three failing writes, so that a message per record would show up as repeats.
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(logger->info("lost " + std::to_string(i)));
  const std::string text = ::testing::internal::GetCapturedStderr();
  setup_logger("Test.Setup.Full");
  EXPECT_NE(text.find("Cannot write log file '/dev/full': No space left on device"),
            std::string::npos)
      << text;
  // The first and last occurrence are the same, so there is just one; the check before this one
  // rules out that both are npos.
  EXPECT_EQ(text.find("Cannot write"), text.rfind("Cannot write")) << text;
}

// Log file names are predictable: one planted as a link to another file is
// refused, the set-up says why, and the link's target is not written.
TEST_F(LoggerSetupTest, ALogFileThatIsALinkIsRefusedNamingIt) {
  const auto target = dir_.write("theirs.txt", "theirs");
  const auto link = dir_ / "2027-01-01_00-00-00.log";
  // With an error code the call does not throw where links are unsupported or not permitted, and
  // the test is skipped instead.
  std::error_code made;
  std::filesystem::create_symlink(target, link, made);
  if (made) GTEST_SKIP() << "no symbolic links here: " << made.message();
  EXPECT_EQ(setup_logger("Test.Setup.Link", {.log_file_path = link}), nullptr);
  EXPECT_NE(last_setup_failure().find("Cannot open log file '" + link.string() +
                                      "': it is a symbolic link, which log files never follow"),
            std::string::npos)
      << last_setup_failure();
  EXPECT_EQ(test::read_file(target), "theirs");
}

// An output that fails on every record.
class BrokenHandler : public Handler {
 protected:
  void emit(const std::string&) override { throw OSError("disk gone"); }
};

TEST_F(LoggerSetupTest, ABrokenOutputDoesNotFailTheCallOrTheOtherOutputs) {
  auto after = std::make_shared<CaptureHandler>();
  // The failing output comes first, so `after` gets the record only if delivery goes on past the
  // exception.
  Logger* logger = setup_logger(
      "Test.Setup.Broken", {.custom_handlers = {{std::make_shared<BrokenHandler>()}, {after}}});
  ASSERT_NE(logger, nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(logger->info("still logged"));
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(stderr_text.find("OSError: disk gone"), std::string::npos) << stderr_text;
  ASSERT_EQ(after->lines().size(), 1u);
  EXPECT_NE(after->lines()[0].find("still logged"), std::string::npos);
}

// An output that logs a record of its own, to another logger, for each record
// it writes.
class EchoingHandler : public Handler {
 public:
  // Keeps a reference, so `other` must outlive this output. It must also not lead back here, as
  // each record would then cause another.
  explicit EchoingHandler(Logger& other) : other_(other) {}

 protected:
  // Logs while the outer record is still being delivered, so a second record is formatted before
  // the first has reached its remaining outputs.
  void emit(const std::string& text) override { other_.warning("seen: " + text); }

 private:
  Logger& other_;
};

TEST_F(LoggerSetupTest, AnOutputThatLogsLeavesTheRecordIntactForTheOutputsAfterIt) {
  auto aside = std::make_shared<CaptureHandler>();
  Logger* other = setup_logger("Test.Setup.Aside", {.custom_handlers = {{aside}}});
  ASSERT_NE(other, nullptr);
  auto after = std::make_shared<CaptureHandler>();
  // The echoing output stands before `after`, so the nested record is complete by the time `after`
  // gets the outer one. Its flag is false, so the echoed text is the bare message.
  Logger* logger = setup_logger(
      "Test.Setup.Echoed",
      {.custom_handlers = {{std::make_shared<EchoingHandler>(*other), false}, {after}}});
  ASSERT_NE(logger, nullptr);
  // The second message is shorter than the first, so text left over from the first would spoil the
  // end of its line.
  for (const char* message : {"first record", "second"}) logger->info(message);
  const auto echoed = aside->lines();
  ASSERT_EQ(echoed.size(), 2u);
  EXPECT_TRUE(echoed[0].ends_with("<Test.Setup.Aside> [WARNING] seen: first record")) << echoed[0];
  EXPECT_TRUE(echoed[1].ends_with("<Test.Setup.Aside> [WARNING] seen: second")) << echoed[1];
  const auto lines = after->lines();
  ASSERT_EQ(lines.size(), 2u);
  // Must still carry the outer record's logger, level and message, not those of the WARNING logged
  // in between.
  EXPECT_TRUE(lines[0].ends_with("<Test.Setup.Echoed> [INFO] first record")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("<Test.Setup.Echoed> [INFO] second")) << lines[1];
}

}  // namespace
}  // namespace zepra::common::log
