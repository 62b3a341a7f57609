#include <atomic>
#include <ctime>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/log/handlers.hpp"
#include "common/log/level_specific_formatter.hpp"
#include "common/log/logger_setup.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zepra::common::log {
namespace {

// The file text of records with these messages.
std::string file_lines(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += text + std::string(LOG_LINE_BREAK);
  return out;
}

TEST(LogFileThreadedTest, ManyThreadsWriteWholeRecordsToOneFile) {
  test::TempDir dir;
  const auto file = dir / "threads.log";
  Logger* logger = setup_logger("Test.Threaded.File", {.log_file_path = file});
  ASSERT_NE(logger, nullptr);
  constexpr int threads = 8;
  constexpr int records = 400;
  // Long messages make a torn write visible.
  const std::string filler(300, 'x');
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < records; ++i) {
        logger->info("t" + std::to_string(t) + " i" + std::to_string(i) + " " + filler + " end");
      }
    });
  }
  for (auto& worker : workers) worker.join();
  setup_logger("Test.Threaded.File");  // closes the file

  std::istringstream in(test::unix_line_breaks(test::read_file(file)));
  std::vector<int> next(threads, 0);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    const auto at = line.find("[INFO] t");
    ASSERT_NE(at, std::string::npos) << line;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "[INFO] t%d i%d", &t, &i), 2) << line;
    ASSERT_TRUE(line.ends_with(" " + filler + " end")) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    EXPECT_EQ(i, next[t]++);  // each thread's records in its own order
  }
  EXPECT_EQ(lines, threads * records);
}

// Loggers whose outputs name one file write to one open file: whole records
// from every thread, each logger's records in its own order.
TEST(LogFileThreadedTest, OutputsNamingOneFileShareItWithWholeRecords) {
  test::TempDir dir;
  const auto file = dir / "shared.log";
  const std::vector<std::string> names = {"Test.Threaded.SharedA", "Test.Threaded.SharedB"};
  std::vector<Logger*> loggers;
  for (const auto& name : names) {
    loggers.push_back(setup_logger(name, {.log_file_path = file, .propagate = false}));
    ASSERT_NE(loggers.back(), nullptr);
  }
  constexpr int records = 400;
  const std::string filler(300, 'y');
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < loggers.size(); ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < records; ++i) loggers[t]->info("i" + std::to_string(i) + " " + filler);
    });
  }
  for (auto& worker : workers) worker.join();
  for (const auto& name : names) setup_logger(name);  // closes the file

  std::istringstream in(test::unix_line_breaks(test::read_file(file)));
  std::vector<int> next(names.size(), 0);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    std::size_t t = 0;
    while (t < names.size() && line.find("<" + names[t] + ">") == std::string::npos) ++t;
    ASSERT_LT(t, names.size()) << line;
    ASSERT_TRUE(line.ends_with("[INFO] i" + std::to_string(next[t]++) + " " + filler)) << line;
  }
  EXPECT_EQ(lines, 2 * records);
}

// Buffered outputs of one file keep the order of the calls across outputs:
// they write through one stream, not two that flush at different times.
TEST(LogFileTest, BufferedOutputsOfOneFileKeepTheCallOrder) {
  test::TempDir dir;
  const auto path = dir / "order.log";
  auto first = std::make_shared<FileHandler>(path, false);
  auto second = std::make_shared<FileHandler>(dir.path() / "." / "order.log", false);
  LogRecord record;
  for (const auto& [handler, text] :
       {std::pair{first, "one"}, {second, "two"}, {first, "three"}, {second, "four"}}) {
    record.message = text;
    handler->handle(record);
  }
  second->close();  // flushes the shared file, which stays open for the first
  EXPECT_EQ(test::read_file(path), file_lines({"one", "two", "three", "four"}));
  record.message = "five";
  first->handle(record);
  first->close();
  EXPECT_EQ(test::read_file(path), file_lines({"one", "two", "three", "four", "five"}));
}

// A flushed output of a file that a buffered one shares writes the records
// waiting before its own: the file keeps the order of the calls.
TEST(LogFileTest, AFlushedOutputWritesTheRecordsBufferedBeforeItsOwn) {
  test::TempDir dir;
  const auto path = dir / "mixed.log";
  auto buffered = std::make_shared<FileHandler>(path, false);
  auto flushed = std::make_shared<FileHandler>(path);
  LogRecord record;
  record.message = "one";
  buffered->handle(record);
  EXPECT_EQ(test::read_file(path), "");
  record.message = "two";
  flushed->handle(record);
  EXPECT_EQ(test::read_file(path), file_lines({"one", "two"}));
  record.message = "three";
  buffered->handle(record);
  flushed->close();
  buffered->close();
  EXPECT_EQ(test::read_file(path), file_lines({"one", "two", "three"}));
}

// A buffered output writes when its buffer fills: whole records only, all of
// them once it is closed.
TEST(LogFileTest, ABufferedOutputWritesWholeRecordsAsItsBufferFills) {
  test::TempDir dir;
  const auto path = dir / "buffered.log";
  auto output = std::make_shared<FileHandler>(path, false);
  std::vector<std::string> texts;
  LogRecord record;
  for (int i = 0; i < 3000; ++i) {
    record.message = "record " + std::to_string(100000 + i) + " " + std::string(80, 'z');
    texts.push_back(record.message);
    output->handle(record);
  }
  const std::string all = file_lines(texts);
  const std::string early = test::read_file(path);
  EXPECT_FALSE(early.empty());
  EXPECT_LT(early.size(), all.size());
  EXPECT_EQ(early.size() % (texts[0].size() + LOG_LINE_BREAK.size()), 0u);
  EXPECT_EQ(all.substr(0, early.size()), early);
  output->close();
  EXPECT_EQ(test::read_file(path), all);
}

// Outputs come and go on a parent while threads log through a child: the
// records reach the output that stays, every one, in each thread's order.
TEST(LogFileThreadedTest, OutputsChangingWhileThreadsLogLoseNoRecord) {
  Logger& parent = get_logger("Test.Threaded.Routing");
  Logger& child = get_logger("Test.Threaded.Routing.Child");
  child.set_level(LEVEL_INFO);
  child.set_propagate(true);
  auto kept = std::make_shared<test::RenderedLogCapture>();
  parent.add_handler(kept);

  std::atomic<bool> done = false;
  std::thread churn([&] {
    while (!done) {
      auto passing = std::make_shared<test::RenderedLogCapture>();
      parent.add_handler(passing);
      child.add_handler(passing);
      parent.remove_handler(passing);
      child.remove_handler(passing);
    }
  });
  constexpr int threads = 4;
  constexpr int records = 2000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < records; ++i) child.info(std::to_string(t) + " " + std::to_string(i));
    });
  }
  for (auto& worker : workers) worker.join();
  done = true;
  churn.join();
  parent.remove_handler(kept);

  const auto lines = kept->lines();
  EXPECT_EQ(lines.size(), std::size_t{threads * records});
  std::vector<int> next(threads, 0);
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    EXPECT_EQ(i, next[t]++);
  }
}

// "YYYY-MM-DD HH:MM:SS,mmm" in UTC, by the C library alone.
std::string utc_text(std::time_t seconds, int millis) {
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &utc);
  char out[40];
  std::snprintf(out, sizeof out, "%s,%03d", date, millis);
  return out;
}

// Each thread keeps the text of the last second it formatted: threads on
// different days, each going back and forth between two seconds, each get
// their own.
TEST(LogFormatThreadedTest, ThreadsFormattingTheirOwnSecondsGetTheirOwnText) {
  constexpr int threads = 6;
  constexpr int rounds = 2000;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::time_t first = 1714523400 + t * 86400 * 37 + t * 3671;
      const std::string texts[2] = {utc_text(first, 7), utc_text(first + 1, 993)};
      const std::chrono::system_clock::time_point times[2] = {
          std::chrono::system_clock::from_time_t(first) + std::chrono::milliseconds(7),
          std::chrono::system_clock::from_time_t(first + 1) + std::chrono::milliseconds(993)};
      for (int i = 0; i < rounds; ++i) {
        if (format_utc_asctime(times[i % 2]) != texts[i % 2]) ++wrong;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace zepra::common::log
