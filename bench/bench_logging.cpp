// Records per second written to a log file: our file output with the default
// format (flushed after every record, and buffered) against spdlog's basic file
// sink with the equivalent pattern, buffered (its default) and flushed after
// every record (flush_on(trace), the like-for-like anchor of our flushed output).
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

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

}  // namespace

BENCHMARK_MAIN();
