// The command's front before any stage runs: options alone, and options plus
// the run settings file (read, UTF-8 check, YAML parse, section readers).
#include <filesystem>
#include <fstream>
#include <sstream>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "uploader/util/parse/uploader_cli_args_parser.hpp"

namespace {

namespace fs = std::filesystem;
using zepra::uploader::parse::parse_command_line;

struct Scratch {
  Scratch() {
    root = fs::temp_directory_path() / ("zepra-bench-parse-" + std::to_string(::getpid()));
    fs::create_directories(root / "game");
    std::ofstream(root / "run.yaml") << "build_info:\n  env: qa\n  game_id: \"123456\"\n"
                                        "  source: game\n  description: Nightly build\n"
                                        "credential:\n  user_id: ci@example.com\n"
                                        "  password: secret\n"
                                        "display_setting:\n  hide_progress: yes\n"
                                        "  hide_logs: no\noption:\n  resume_count: 5\n";
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root;
};

void run(benchmark::State& state, const std::vector<std::string>& argv, const Scratch& scratch) {
  std::ostringstream out, err;
  for (auto _ : state) {
    auto result = parse_command_line(argv, out, err, {scratch.root, scratch.root});
    benchmark::DoNotOptimize(result);
    if (result.index() != 0) state.SkipWithError("parse failed");
  }
}

void BM_OptionsOnly(benchmark::State& state) {
  const Scratch scratch;
  run(state,
      {"ZEPRAUploaderCLI", "-g", "123456", "-s", (scratch.root / "game").string(), "-d",
       "Nightly build", "-id", "ci@example.com", "-pw", "secret", "-hp", "-rc", "5"},
      scratch);
}
BENCHMARK(BM_OptionsOnly);

void BM_RunSettingsFile(benchmark::State& state) {
  const Scratch scratch;
  run(state, {"ZEPRAUploaderCLI", "-c", "run.yaml"}, scratch);
}
BENCHMARK(BM_RunSettingsFile);

}  // namespace

BENCHMARK_MAIN();
