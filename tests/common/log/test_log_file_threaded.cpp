#include <sstream>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zepra::common::log
