// The command's check of the upload engine before each start, against
// `sha256sum` over the same file, on a file of the real engine's size (63 MB):
//
//  - the check as the command makes it (`open_verified_image`): the file is
//    copied into the held image and hashed with SHA-256 in the same pass, then
//    the few bytes of its signed statement are verified with Ed25519;
//  - `sha256sum <file>`, started as a program, the floor it is compared with;
//  - for scale, Ed25519 over the whole file in memory, the verify of the former
//    signature format (a signature over the file itself).
//
// The file stays in the page cache, as the engine does between runs. After the
// runs the ratios to sha256sum are printed (goal: the check at most 1.3x).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/process.hpp"
#include "support/signing.hpp"
#include "uploader/util/updater/updater_signature.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t ENGINE_BYTES = 63'000'000;

struct SignedEngine {
  fs::path root;
  fs::path program;
  fs::path signature;
  std::string bytes;
  zepra::test::Ed25519TestKey key;
  std::string public_key = key.public_base64();

  SignedEngine() {
    root = fs::temp_directory_path() /
           ("zepra-bench-engine-check-" + std::to_string(std::random_device{}()));
    fs::create_directories(root);
    program = root / "ZEPRAUploaderCLICore.exe";
    signature = root / "ZEPRAUploaderCLICore.exe.sig";
    std::mt19937_64 random(7);
    bytes.resize(ENGINE_BYTES);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t word = random();
      std::memcpy(bytes.data() + i, &word, 8);
    }
    std::ofstream(program, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(signature, std::ios::binary) << key.sign_file(program.filename().string(), bytes);
  }
  ~SignedEngine() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

const SignedEngine& engine() {
  static const SignedEngine instance;
  return instance;
}

void BM_EngineCheck(benchmark::State& state) {
  const SignedEngine& e = engine();
  for (auto _ : state) {
    auto image =
        zepra::uploader::updater::open_verified_image(e.program, e.signature, e.public_key);
    benchmark::DoNotOptimize(image);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ENGINE_BYTES));
}

void BM_Sha256sum(benchmark::State& state) {
  const SignedEngine& e = engine();
  for (auto _ : state) {
    const auto result =
        zepra::platform::run_process({"sha256sum", e.program.string()}, {.capture_output = true});
    if (result.exit_code != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ENGINE_BYTES));
}

void BM_WholeFileEd25519(benchmark::State& state) {
  const SignedEngine& e = engine();
  const std::string signature = e.key.sign(e.bytes);
  for (auto _ : state) {
    zepra::uploader::updater::verify_ed25519_signature(e.bytes, signature, e.public_key);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * ENGINE_BYTES));
}

BENCHMARK(BM_EngineCheck)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Sha256sum)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_WholeFileEd25519)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// The console's table, and each benchmark's time kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find('/'));
      times[name] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  engine();  // made before any timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times;
  if (t.contains("BM_Sha256sum")) {
    const double floor = t.at("BM_Sha256sum");
    if (t.contains("BM_EngineCheck")) {
      std::printf("engine check / sha256sum: %.2fx (goal <= 1.3x)\n",
                  t.at("BM_EngineCheck") / floor);
    }
    if (t.contains("BM_WholeFileEd25519")) {
      std::printf("Ed25519 over the whole file / sha256sum: %.2fx\n",
                  t.at("BM_WholeFileEd25519") / floor);
    }
  }
  benchmark::Shutdown();
  return 0;
}
