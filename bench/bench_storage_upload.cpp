// The engine's transfers against `aws s3 cp --recursive` (Debian awscli) and
// `rclone copy` (Debian rclone) to the same local S3 storage in the same run,
// with the same part size, multipart threshold and concurrency: 1 GiB in a
// few large files, and 10,000 small files. Counters: bytes per second and the
// peak resident memory of the uploading process (MiB). The storage is a
// one-node Ceph cluster of the benchmark's own on bluestore (a sparse file;
// the runs store several GiB, more than a memory store should hold), reached
// directly, without the tests' proxy; the absolute rates are those of that
// loopback gateway, the ratios between the clients are what matters.
//
//   build/bench/bench_storage_upload [--benchmark_filter=...]
//
// Needs the Debian packages of scripts/install-deps.sh (Ceph, awscli, rclone).
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "support/object_storage.hpp"
#include "support/temp_dir.hpp"
#include "uploader/util/storage/build_transfer.hpp"

namespace fs = std::filesystem;
using namespace zepra;
namespace storage = zepra::uploader::storage;

namespace {

// Times three clients uploading the same two source trees to one gateway. The engine runs inside
// this process, while the AWS CLI and rclone run as children of GNU time, so peak memory comes
// from /proc for the one and from a file written by the wrapper for the others. All share a
// fixture built at the first benchmark that runs. Setup happens with the timer paused, and each
// iteration takes a fresh key prefix, so it does not write over another iteration's objects.
constexpr std::uint64_t MiB = 1024 * 1024;
// Reaches the engine as a settings field, the AWS CLI through its config file in bytes, and rclone
// as whole MiB (8 MiB / MiB gives "8M"). Keep this and THRESHOLD multiples of MiB, or the division
// would round rclone's value down.
constexpr std::uint64_t PART = 8 * MiB;
constexpr std::uint64_t THRESHOLD = 16 * MiB;
constexpr int CONCURRENCY = 8;

test::ObjectStorageGatewayOptions bluestore() {
  test::ObjectStorageGatewayOptions options;
  options.store = "bluestore";
  options.stop_with_pid = static_cast<int>(::getpid());
  return options;
}

// Member order matters, as members are initialised from top to bottom: storage takes a pointer to
// the gateway's info, and the two paths are built from dir. The constructor body then relies on
// storage for the region in the AWS config.
struct Fixture {
  test::TempDir dir;
  test::ObjectStorageGateway gateway{bluestore()};
  test::LocalObjectStorage storage{{}, std::nullopt, test::StorageRoute::DIRECT, &gateway.info()};
  fs::path large = dir / "large";
  fs::path small = dir / "small";
  std::uint64_t large_bytes = 0;
  std::uint64_t small_bytes = 0;
  int run = 0;

  Fixture() {
    // The fixed seed gives every run of the program the same file contents.
    std::mt19937_64 random(42);
    std::string block(MiB, '\0');
    // 4 files of 256 blocks of 1 MiB make 1 GiB. The block is refilled before each write, so no
    // data is repeated on purpose.
    for (int f = 0; f < 4; ++f) {
      fs::create_directories(large);
      std::ofstream out(large / ("pack" + std::to_string(f) + ".pak"), std::ios::binary);
      for (int m = 0; m < 256; ++m) {
        for (auto& c : block) c = static_cast<char>(random());
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        large_bytes += block.size();
      }
    }
    // Sizes run from 2048 to 6143 bytes, spread over 100 folders: file 5000 has 2048 + 904 = 2952
    // bytes and lands in small/0. The total is 38,886,648 bytes, about 37 MiB, and each file stays
    // far below the multipart threshold.
    for (int i = 0; i < 10000; ++i) {
      const std::string name =
          "small/" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".dat";
      std::string content(2048 + static_cast<std::size_t>(i % 4096), static_cast<char>(random()));
      dir.write(name, content);
      small_bytes += content.size();
    }
    // The AWS CLI takes these transfer settings from a config file, not from options of `s3 cp`.
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // benchmark reads it.
    std::ofstream(dir / "aws-config")
        << "[default]\nregion = " << storage.account().region
        << "\ns3 =\n  multipart_chunksize = " << PART << "\n  multipart_threshold = " << THRESHOLD
        << "\n  max_concurrent_requests = " << CONCURRENCY << "\n  addressing_style = path\n";
  }

  // One counter serves all clients, so names stay unique even when a client runs twice: engine1,
  // aws2, rclone3, engine4. The engine's database and the time output are named after it too.
  std::string prefix(const char* client) { return std::string(client) + std::to_string(++run); }
};

// Built on the first call, which engine() and peer() make before their timed loops. It is never
// deleted, so no destructor of its members runs at exit.
Fixture& fixture() {
  static Fixture* shared = new Fixture();
  return *shared;
}

// The peak resident memory of a child, from GNU time's "%M" (KiB).
double child_peak_mib(const fs::path& time_output) {
  // GNU time writes an extra line ahead of the figure when the command fails; peer() reads the
  // file only after exit code 0. An unreadable file gives 0.
  std::ifstream in(time_output);
  double kib = 0;
  in >> kib;
  return kib / 1024.0;
}

// The kernel's high-water mark of this process's resident memory. The six characters of "VmHWM:"
// are cut off, and stod skips the blanks and stops at the unit: "20480 kB" gives 20 MiB. Without
// such a line the result is 0.
double own_peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Writing 5 lowers the high-water mark to the current resident size. Without it, the peak of
// building the fixture or of an earlier benchmark would be reported as the upload's.
void reset_own_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void engine(benchmark::State& state, bool large) {
  Fixture& f = fixture();
  const fs::path source = large ? f.large : f.small;
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string prefix = f.prefix("engine");
    // A database file of its own for each iteration, so the upload starts without records from
    // another one.
    storage::UploadRecords records(f.dir / (prefix + ".db"));
    storage::BuildTransfer transfer;
    transfer.location = f.storage.location();
    transfer.build_id = prefix;
    transfer.source = source.string();
    transfer.key_prefix = prefix + "/";
    transfer.files = storage::read_source_tree(source);
    transfer.records = &records;
    transfer.settings.part_size = PART;
    transfer.settings.multipart_threshold = THRESHOLD;
    transfer.settings.concurrency = CONCURRENCY;
    // Comes last in the setup, so that memory used only while preparing the transfer does not
    // raise the reported peak.
    reset_own_peak();
    state.ResumeTiming();
    const auto upload = storage::upload_build_files(transfer);
    if (upload.result != uploader::UploaderResult::OK) {
      state.SkipWithError(upload.failure.c_str());
      return;
    }
    peak = own_peak_mib();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(large ? f.large_bytes : f.small_bytes));
  state.counters["peak_rss_mib"] = peak;
}

void peer(benchmark::State& state, bool large, bool rclone) {
  Fixture& f = fixture();
  const fs::path source = large ? f.large : f.small;
  const auto& account = f.storage.account();
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string prefix = f.prefix(rclone ? "rclone" : "aws");
    const fs::path time_output = f.dir / (prefix + ".time");
    // The client's command line is appended to this one. The -o option keeps the memory figure out
    // of the client's own output, which is captured for the failure message.
    std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", time_output.string()};
    platform::ProcessOptions options;
    options.capture_output = true;
    if (rclone) {
      // Eight transfers with one part at a time each keep rclone to at most eight uploads at once,
      // in line with CONCURRENCY.
      argv.insert(
          argv.end(),
          {"/usr/bin/rclone", "copy", source.string(), "zs3:" + account.bucket + "/" + prefix,
           "--s3-chunk-size", std::to_string(PART / MiB) + "M", "--s3-upload-cutoff",
           std::to_string(THRESHOLD / MiB) + "M", "--transfers", std::to_string(CONCURRENCY),
           "--s3-upload-concurrency", "1", "--s3-no-check-bucket", "--ca-cert",
           f.storage.ca_file().string(), "--checkers", std::to_string(CONCURRENCY)});
      // These variables define the remote "zs3" named in the destination above. RCLONE_CONFIG
      // points into the temporary folder, so the user's own rclone configuration plays no part.
      options.environment = {{"RCLONE_CONFIG_ZS3_TYPE", "s3"},
                             {"RCLONE_CONFIG_ZS3_PROVIDER", "Other"},
                             {"RCLONE_CONFIG_ZS3_ACCESS_KEY_ID", account.access_key},
                             {"RCLONE_CONFIG_ZS3_SECRET_ACCESS_KEY", account.secret_key},
                             {"RCLONE_CONFIG_ZS3_ENDPOINT", f.storage.endpoint()},
                             {"RCLONE_CONFIG_ZS3_REGION", account.region},
                             {"RCLONE_CONFIG_ZS3_FORCE_PATH_STYLE", "true"},
                             // rclone 1.60's --ca-cert does not reach its S3
                             // backend; Go reads the system roots from here.
                             {"SSL_CERT_FILE", f.storage.ca_file().string()},
                             {"SSL_CERT_DIR", std::nullopt},
                             // The AWS SDK inside rclone refuses a custom bundle.
                             {"AWS_CA_BUNDLE", std::nullopt},
                             {"RCLONE_CONFIG", (f.dir / "rclone.conf").string()}};
    } else {
      argv.insert(argv.end(), {"/usr/bin/aws", "s3", "cp", "--recursive", "--only-show-errors",
                               "--endpoint-url", f.storage.endpoint(), source.string(),
                               "s3://" + account.bucket + "/" + prefix + "/"});
      // The keys come from the environment. Nothing here creates the file "none", so that the
      // user's stored credentials are not picked up.
      options.environment = {{"AWS_CONFIG_FILE", (f.dir / "aws-config").string()},
                             {"AWS_SHARED_CREDENTIALS_FILE", (f.dir / "none").string()},
                             {"AWS_ACCESS_KEY_ID", account.access_key},
                             {"AWS_SECRET_ACCESS_KEY", account.secret_key},
                             {"AWS_CA_BUNDLE", f.storage.ca_file().string()}};
    }
    // Applies to both clients: a proxy set in the caller's environment must not stand between them
    // and the loopback gateway.
    options.environment.push_back({"NO_PROXY", "127.0.0.1,localhost"});
    state.ResumeTiming();
    const auto result = platform::run_process(argv, options);
    if (result.exit_code != 0) {
      state.SkipWithError((result.standard_output + result.standard_error).c_str());
      return;
    }
    peak = child_peak_mib(time_output);
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(large ? f.large_bytes : f.small_bytes));
  state.counters["peak_rss_mib"] = peak;
}

void BM_Engine_1GiB_LargeFiles(benchmark::State& state) { engine(state, true); }
void BM_AwsCli_1GiB_LargeFiles(benchmark::State& state) { peer(state, true, false); }
void BM_Rclone_1GiB_LargeFiles(benchmark::State& state) { peer(state, true, true); }
void BM_Engine_10000_SmallFiles(benchmark::State& state) { engine(state, false); }
void BM_AwsCli_10000_SmallFiles(benchmark::State& state) { peer(state, false, false); }
void BM_Rclone_10000_SmallFiles(benchmark::State& state) { peer(state, false, true); }

}  // namespace

// One iteration means one whole transfer per benchmark. Real time is needed for the byte rate, as
// the default CPU time of the main thread would miss the work of child processes.
BENCHMARK(BM_Engine_1GiB_LargeFiles)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_AwsCli_1GiB_LargeFiles)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Rclone_1GiB_LargeFiles)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Engine_10000_SmallFiles)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_AwsCli_10000_SmallFiles)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Rclone_10000_SmallFiles)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
