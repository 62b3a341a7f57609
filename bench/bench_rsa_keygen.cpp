// The per-request RSA key pair against the openssl command line.
//
// RSA key generation varies a lot from key to key (prime search) and the
// machine's load varies over a run, so the comparison interleaves the
// contenders key by key and reports each one's mean wall time per key:
//   ours_ms     rsa_2048_generate_key_pair (keygen, DER, Base64)
//   genpkey_ms  one `openssl genpkey` process per key, as a caller would run it
//   evp_ms      the bare EVP keygen that both build on, without encoding
// `openssl version` alone measures the process start and library set-up, so
// genpkey_ms minus start_ms approximates openssl's own per-key cost.
#include <chrono>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "common/util/crypto/cipher.hpp"
#include "platform/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const std::vector<std::string> kGenpkey{"openssl", "genpkey",  "-algorithm",
                                        "RSA",     "-pkeyopt", "rsa_keygen_bits:2048"};

void BM_keygen_interleaved(benchmark::State& state) {
  double ours = 0, genpkey = 0, evp = 0, start = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto pair = zepra::common::crypto::rsa_2048_generate_key_pair();
    benchmark::DoNotOptimize(pair);
    ours += millis_since(t);

    t = Clock::now();
    const auto result = zepra::platform::run_process(kGenpkey, {.capture_output = true});
    genpkey += millis_since(t);
    if (result.exit_code != 0) state.SkipWithError("openssl genpkey failed");

    t = Clock::now();
    EVP_PKEY* key = EVP_RSA_gen(2048);
    evp += millis_since(t);
    if (!key) state.SkipWithError("EVP_RSA_gen failed");
    EVP_PKEY_free(key);

    t = Clock::now();
    benchmark::DoNotOptimize(
        zepra::platform::run_process({"openssl", "version"}, {.capture_output = true}));
    start += millis_since(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["genpkey_ms"] = genpkey / n;
  state.counters["evp_ms"] = evp / n;
  state.counters["start_ms"] = start / n;
  state.counters["ours/genpkey"] = ours / genpkey;
  state.counters["ours/(genpkey-start)"] = ours / (genpkey - start);
  state.counters["ours/evp"] = ours / evp;
}
BENCHMARK(BM_keygen_interleaved)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(150);

void BM_rsa_2048_generate_key_pair(benchmark::State& state) {
  for (auto _ : state) {
    auto pair = zepra::common::crypto::rsa_2048_generate_key_pair();
    benchmark::DoNotOptimize(pair);
  }
}
BENCHMARK(BM_rsa_2048_generate_key_pair)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
