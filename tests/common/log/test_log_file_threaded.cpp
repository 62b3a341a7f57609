#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/log/handlers.hpp"
#include "common/log/logger_setup.hpp"
#include "support/temp_dir.hpp"

namespace zepra::common::log {
namespace {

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

  std::istringstream in(test::read_file(file));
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

  std::istringstream in(test::read_file(file));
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
  const auto lines = [](std::initializer_list<const char*> texts) {
    std::string out;
    for (const char* text : texts) out += std::string(text) + std::string(LOG_LINE_BREAK);
    return out;
  };
  EXPECT_EQ(test::read_file(path), lines({"one", "two", "three", "four"}));
  record.message = "five";
  first->handle(record);
  first->close();
  EXPECT_EQ(test::read_file(path), lines({"one", "two", "three", "four", "five"}));
}

}  // namespace
}  // namespace zepra::common::log
