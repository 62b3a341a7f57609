// Streamed download throughput: `http_download_file` against `curl -o`, both
// from the same loopback HTTPS fake platform in the same run, and the peak
// resident memory that the download adds to the process.
//
// Size per download: env ZEPRA_BENCH_DOWNLOAD_MIB (default 1024). Files go to
// env ZEPRA_BENCH_DIR (default: the system's temporary folder).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "common/util/http_request/http_request.hpp"
#include "platform/process.hpp"
#include "testing/fake_platform/fake_platform.hpp"

namespace {

using zepra::test::FakePlatform;
using zepra::test::ScriptedResponse;

// The variable counts MiB, and text that does not start with a number parses as 0.
std::uint64_t download_size() {
  const char* mib = std::getenv("ZEPRA_BENCH_DOWNLOAD_MIB");
  return mib ? std::strtoull(mib, nullptr, 10) : 1024;
}

std::filesystem::path bench_dir() {
  const char* dir = std::getenv("ZEPRA_BENCH_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
}

// Linux reports ru_maxrss in KiB. It is a high-water mark that never falls; for RUSAGE_CHILDREN it
// is that of the largest child waited for, not a sum.
long peak_rss_kib(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_maxrss;
}

struct Fixture {
  FakePlatform server;
  std::string url;
  std::filesystem::path dest = bench_dir() / "zepra-bench-download.bin";
  // Bytes, so the default of 1024 gives 1,073,741,824. Being a member initializer, it is set
  // before the constructor body passes it to the server's script.
  std::uint64_t size = download_size() * 1024 * 1024;

  // NO_PROXY keeps a proxy set in the environment out of the loopback transfers. The CA bundle
  // covers the in-process client only; curl is given the same certificate through --cacert.
  Fixture() {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    zepra::common::set_http_transport_settings(
        {.ca_bundle = zepra::test::shared_test_certificates().ca_cert});
    server.script(
        "GET", "/package.bin",
        ScriptedResponse{.content_type = "application/octet-stream", .generated_size = size});
    url = server.origin() + "/package.bin";
  }
  ~Fixture() { std::filesystem::remove(dest); }
};

// Built on first use and shared by both benchmarks, so they fetch the same URL into the same path;
// the file is removed at exit.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void check_file(benchmark::State& state) {
  if (std::filesystem::file_size(fixture().dest) != fixture().size) {
    state.SkipWithError("downloaded file has the wrong size");
  }
}

void BM_http_download_file(benchmark::State& state) {
  auto& f = fixture();
  // Taken after the fixture is built, so its set-up is not counted. Only memory above the earlier
  // peak shows: 50,000 KiB before and 60,240 after gives 10 MiB.
  const long before = peak_rss_kib(RUSAGE_SELF);
  for (auto _ : state) {
    if (zepra::common::http_download_file(f.url, f.dest) != 200) state.SkipWithError("status");
    check_file(state);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
  state.counters["peak_rss_growth_MiB"] =
      static_cast<double>(peak_rss_kib(RUSAGE_SELF) - before) / 1024.0;
}

void BM_curl_o(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    const auto result = zepra::platform::run_process(
        {"curl", "-sS", "--cacert", zepra::test::shared_test_certificates().ca_cert.string(), "-o",
         f.dest.string(), f.url});
    if (result.exit_code != 0) state.SkipWithError("curl failed");
    check_file(state);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
  state.counters["child_peak_rss_MiB"] =
      static_cast<double>(peak_rss_kib(RUSAGE_CHILDREN)) / 1024.0;
}

// Wall time sets the rate, since curl's work happens in a child process that this thread's CPU
// time would miss.
BENCHMARK(BM_curl_o)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_http_download_file)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
