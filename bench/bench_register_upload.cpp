// One register call end to end against the local platform stand-in program
// (key generation, request, the service's side of the exchange, decryption of
// the credentials), and the share of its time that goes to generating the
// call's RSA-2048 key pair.
//
// Key generation varies a lot from key to key, so every iteration times one
// bare key generation and one register call next to each other, and the
// counters report the means over the run:
//   register_ms    http_register_upload, wall time per call
//   keygen_ms      rsa_2048_generate_key_pair, wall time per key
//   keygen_share   keygen_ms / register_ms
//   launch_ms      http_launch_upload, the same transport and service without
//                  any key: what a register call costs besides its keys is
//                  about this plus the decryption
#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "common/util/crypto/cipher.hpp"
#include "support/local_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "testing/fake_platform/studio_service.hpp"
#include "uploader/util/request/build_upload_calls.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zepra::test::StudioService;

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_RegisterUploadEndToEnd(benchmark::State& state) {
  const zepra::test::TempDir dir;
  const zepra::test::LocalStandIn stand_in(
      {ZEPRA_LOCAL_PLATFORM_PROGRAM, ZEPRA_UPDATER_PACKAGE, ZEPRA_UPDATER_PUBLIC_KEY}, dir.path());
  stand_in.use_as_deployment();
  const zepra::common::ZEPRAUserAccessToken token(std::string(StudioService::DEFAULT_ACCESS_TOKEN),
                                                  4102444800.0);
  const std::string game(StudioService::DEMO_GAME_ID);
  const auto launched = zepra::uploader::http_launch_upload(
      zepra::common::ZEPRAEnv::LIVE, std::string(StudioService::DEMO_GROUP_ID), token, "bench");
  if (!std::get<2>(launched)) {
    state.SkipWithError("the launch call failed");
    return;
  }
  const zepra::common::MaskedStr access_key = std::get<2>(launched)->access_key;

  double register_ms = 0;
  double keygen_ms = 0;
  double launch_ms = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(zepra::uploader::http_launch_upload(
        zepra::common::ZEPRAEnv::LIVE, std::string(StudioService::DEMO_GROUP_ID), token, "bench"));
    launch_ms += millis_since(start);
    start = Clock::now();
    benchmark::DoNotOptimize(zepra::common::crypto::rsa_2048_generate_key_pair());
    keygen_ms += millis_since(start);
    start = Clock::now();
    const auto registered = zepra::uploader::http_register_upload(
        zepra::common::ZEPRAEnv::LIVE, game, token, access_key, "KR", "bench");
    register_ms += millis_since(start);
    if (!std::get<2>(registered)) {
      state.SkipWithError("the register call failed");
      return;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["register_ms"] = register_ms / n;
  state.counters["keygen_ms"] = keygen_ms / n;
  state.counters["keygen_share"] = keygen_ms / register_ms;
  state.counters["launch_ms"] = launch_ms / n;
}
BENCHMARK(BM_RegisterUploadEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
