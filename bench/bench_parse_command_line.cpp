// The command's front before any stage runs: options alone, and options plus
// the run settings file (read, UTF-8 check, YAML parse, section readers); then
// the reader alone on hostile texts, which its bounds must refuse within
// milliseconds.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "uploader/util/parse/run_settings_file.hpp"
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

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// `accepted`: whether the reader must take the text or refuse it.
void read_text(benchmark::State& state, const std::string& text, bool accepted) {
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(zepra::uploader::parse::parse_run_settings_text(text));
      if (!accepted) state.SkipWithError("accepted");
    } catch (const std::exception&) {
      if (accepted) state.SkipWithError("refused");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Ten anchors, each a list of nine aliases of the one before (about 500 bytes).
void BM_RefuseAliasBomb(benchmark::State& state) {
  std::string text = "a0: &a0 [" + repeat("lol,", 8) + "lol]\n";
  for (int i = 1; i < 10; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + repeat(prev + ",", 8) +
            prev + "]\n";
  }
  read_text(state, text, false);
}
BENCHMARK(BM_RefuseAliasBomb)->Unit(benchmark::kMicrosecond);

// 300 anchors, each nested in 400 brackets (240 KB).
void BM_RefuseDeepNesting(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text += "k" + std::to_string(i) + ": &a" + std::to_string(i) + " " + repeat("[", 400) +
            (i == 0 ? "1" : "*a" + std::to_string(i - 1)) + repeat("]", 400) + "\n";
  }
  read_text(state, text, false);
}
BENCHMARK(BM_RefuseDeepNesting)->Unit(benchmark::kMicrosecond);

// The most a file may hold: nearly 10000 values, aliases counted in full.
void BM_ReadLargestAccepted(benchmark::State& state) {
  std::string text = "a0: &a0 [" + repeat("x,", 99) + "x]\n";
  text += "a1: [" + repeat("*a0,", 96) + "*a0]\n";
  read_text(state, text, true);
}
BENCHMARK(BM_ReadLargestAccepted)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
