// Records per second written to a log file: our file output with the default
// format (flushed after every record, and buffered) against spdlog's basic file
// sink with the equivalent pattern, buffered (its default) and flushed after
// every record (flush_on(trace), the like-for-like anchor of our flushed output).
// The floor of a flushed record: one bare write(2) of a line of that size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "common/log/handlers.hpp"
#include "common/log/logger_setup.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zepra::common;

// The record every benchmark writes, one per iteration.
void log_records(benchmark::State& state, log::Logger& logger) {
  long long i = 0;
  for (auto _ : state)
    logger.info("upload progress: chunk " + std::to_string(i++) + " of the build sent");
}

void BM_ZepraFileDefaultFormat(benchmark::State& state) {
  zepra::test::TempDir dir;
  log::Logger* logger = log::setup_logger("Bench.Zepra", {.log_file_path = dir / "zepra.log"});
  if (!logger) {
    state.SkipWithError("set-up failed");
    return;
  }
  log_records(state, *logger);
  log::setup_logger("Bench.Zepra");  // closes the file
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZepraFileDefaultFormat);

// The same output without the flush after every record (buffered until closed).
void BM_ZepraFileDefaultFormatBuffered(benchmark::State& state) {
  zepra::test::TempDir dir;
  auto file = std::make_shared<log::FileHandler>(dir / "zepra-buffered.log", false);
  log::Logger* logger = log::setup_logger("Bench.ZepraBuffered", {.custom_handlers = {{file}}});
  if (!logger) {
    state.SkipWithError("set-up failed");
    return;
  }
  log_records(state, *logger);
  log::setup_logger("Bench.ZepraBuffered");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZepraFileDefaultFormatBuffered);

void BM_SpdlogBasicFileSink(benchmark::State& state) {
  zepra::test::TempDir dir;
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir / "spdlog.log").string());
  spdlog::logger logger("Bench.Spdlog", sink);
  logger.set_pattern("%Y-%m-%d %H:%M:%S,%e <%n> [%l] %v", spdlog::pattern_time_type::utc);
  long long i = 0;
  for (auto _ : state)
    logger.info("upload progress: chunk " + std::to_string(i++) + " of the build sent");
  logger.flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogBasicFileSink);

void BM_SpdlogFlushOnTrace(benchmark::State& state) {
  zepra::test::TempDir dir;
  auto sink =
      std::make_shared<spdlog::sinks::basic_file_sink_mt>((dir / "spdlog-flushed.log").string());
  spdlog::logger logger("Bench.SpdlogFlushed", sink);
  logger.set_pattern("%Y-%m-%d %H:%M:%S,%e <%n> [%l] %v", spdlog::pattern_time_type::utc);
  logger.flush_on(spdlog::level::trace);
  long long i = 0;
  for (auto _ : state)
    logger.info("upload progress: chunk " + std::to_string(i++) + " of the build sent");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogFlushOnTrace);

// What the OS alone takes for a flushed record: one write of a record's line
// to a file opened for appending, with no formatting at all.
void BM_FileWriteFloor(benchmark::State& state) {
  zepra::test::TempDir dir;
  const int fd =
      ::open((dir / "floor.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  const std::string line =
      "2024-05-01 00:30:00,250 <Bench.Zepra> [INFO] upload progress: chunk 123456 of the build "
      "sent\n";
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileWriteFloor);

}  // namespace

BENCHMARK_MAIN();
