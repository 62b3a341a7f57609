// Extraction of a large updater package by the command's extractor and by its
// all-or-nothing install (staging folder, signature check, rename), against
// `bsdtar -xf` (the same library) and `unzip -o -q` on the same package.
// Package: 5,000 files, 200 MiB in all, half of each file compressible text
// and half random bytes, plus a signed ZEPRAUpdater.exe.
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>

#include "platform/process.hpp"
#include "support/signing.hpp"
#include "support/zip_builder.hpp"
#include "uploader/util/updater/package_extractor.hpp"
#include "uploader/util/updater/updater_install.hpp"

namespace {

namespace fs = std::filesystem;

// Measures four ways of unpacking one and the same archive, two through functions called in this
// process and two through commands. The package is built once, at the first benchmark that runs,
// and removed at normal exit. Each iteration empties its benchmark's own output folder with the
// timer paused, so only the unpacking, and for the commands the process start, is timed.
constexpr int FILE_COUNT = 5000;
// 209,715,200 bytes, the figure all four benchmarks use for their byte rate. The 4 MiB executable
// and its signature are not counted in it.
constexpr std::size_t TOTAL_BYTES = std::size_t{200} << 20;

// Owns the temporary folder with the archive and all output folders. The key signs the executable
// here and later supplies the public half to the install benchmark.
struct Package {
  fs::path root;
  fs::path archive;
  zepra::test::Ed25519TestKey key;
  Package() {
    // The random suffix keeps concurrent runs out of each other's folders, while the contents
    // below come from a fixed seed.
    root = fs::temp_directory_path() /
           ("zepra-bench-extract-" + std::to_string(std::random_device{}()));
    fs::create_directories(root);
    archive = root / "ZEPRAUpdater.zip";
    std::mt19937_64 random(42);
    zepra::test::ZipBuilder zip;
    const std::string updater(std::size_t{4} << 20, 'u');
    zip.file("ZEPRAUpdater/ZEPRAUpdater.exe", updater, 0755)
        .file("ZEPRAUpdater/ZEPRAUpdater.exe.sig", key.sign_file("ZEPRAUpdater.exe", updater));
    // Rounds down to 41,943 bytes, so the files together hold 200 bytes less than TOTAL_BYTES. In
    // file 0 the 30-byte line is repeated 700 times, to 21,000 bytes, the first length not below
    // half; 20,943 random bytes fill the rest.
    const std::size_t per_file = TOTAL_BYTES / FILE_COUNT;
    for (int i = 0; i < FILE_COUNT; ++i) {
      std::string content;
      content.reserve(per_file);
      while (content.size() < per_file / 2)
        content += "ZEPRA updater resource line " + std::to_string(i) + "\n";
      while (content.size() < per_file) content.push_back(static_cast<char>(random()));
      zip.file("ZEPRAUpdater/res/" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".bin",
               std::move(content));
    }
    zip.write(archive);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Package() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  // Deletes what the previous iteration unpacked, so that each one creates its files anew instead
  // of replacing existing ones.
  fs::path fresh_destination(const char* name) const {
    const fs::path out = root / name;
    fs::remove_all(out);
    fs::create_directories(out);
    return out;
  }
};

const Package& package() {
  static const Package instance;
  return instance;
}

void BM_ExtractUpdaterPackage(benchmark::State& state) {
  const Package& p = package();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = p.fresh_destination("ours");
    state.ResumeTiming();
    zepra::uploader::updater::extract_zip_package(p.archive, out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(TOTAL_BYTES));
}

void BM_InstallUpdaterPackage(benchmark::State& state) {
  const Package& p = package();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = p.fresh_destination("install");
    state.ResumeTiming();
    // The public key must belong to the key that signed the executable in Package.
    zepra::uploader::updater::install_updater_package(p.archive, out, "ZEPRAUpdater",
                                                      "ZEPRAUpdater.exe", p.key.public_base64());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(TOTAL_BYTES));
}

void BM_BsdtarCommand(benchmark::State& state) {
  const Package& p = package();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = p.fresh_destination("bsdtar");
    state.ResumeTiming();
    const auto result =
        zepra::platform::run_process({"bsdtar", "-xf", p.archive.string(), "-C", out.string()});
    if (result.exit_code != 0) state.SkipWithError("bsdtar failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(TOTAL_BYTES));
}

void BM_UnzipCommand(benchmark::State& state) {
  const Package& p = package();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path out = p.fresh_destination("unzip");
    state.ResumeTiming();
    // -o overwrites without asking, so unzip cannot stop at a prompt, and -q drops the line per
    // file it would otherwise print.
    const auto result =
        zepra::platform::run_process({"unzip", "-o", "-q", p.archive.string(), "-d", out.string()});
    if (result.exit_code != 0) state.SkipWithError("unzip failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(TOTAL_BYTES));
}

// Five fixed iterations each, on wall time, since the CPU time of the two commands is spent
// outside this process.
BENCHMARK(BM_ExtractUpdaterPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_InstallUpdaterPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BsdtarCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UnzipCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
