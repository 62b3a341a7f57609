// The cost of a running token-refresh thread when nothing is due, and how fast
// a stop ends it.
//
//   idle_cpu_ms_per_minute  process CPU time per minute with the thread
//                           running at its defaults (a 0.1 s pass, a token
//                           check every 60 s) and a token far from expiry,
//                           less the same process without the thread
//   stop latency            wall time of stop_refresh_token_thread, from the
//                           call until the thread has ended, with no refresh
//                           in flight (the manual time of each iteration)
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "common/config/deployment_settings.hpp"
#include "common/core/manager/zepra_auth_manager.hpp"
#include "common/log/logger.hpp"
#include "support/sign_in_fixture.hpp"
#include "testing/fake_platform/sign_in_service.hpp"

namespace {

using namespace zepra;
using Clock = std::chrono::steady_clock;

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A web manager whose access token has a day left, and the policy already held
// after the first start (so that starts send nothing).
struct Setup {
  test::FakePlatform platform;
  test::FakeSignInService service{platform, test::test_sign_in_service_options({})};
  std::unique_ptr<common::ZEPRAAuthManager> manager;

  Setup() {
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    common::log::get_logger(common::ROOT_LOGGER_NAME).set_level(common::log::LEVEL_WARNING);
    common::use_deployment_settings(test::fake_platform_settings(platform));
    manager = std::make_unique<common::ZEPRAAuthManager>(
        common::AuthClientType::WEB, common::ZEPRAEnv::DEV, "bench",
        common::AuthManagerOptions{.access_token = common::ZEPRAUserAccessToken(
                                       "a.b.c", common::ZEPRAUserAccessToken::ExpireAt(
                                                    common::utc_now() + std::chrono::hours(24))),
                                   .refresh_token = common::ZEPRAUserRefreshToken("r")});
  }
};

double idle_cpu_over(Setup& setup, bool running, std::chrono::seconds period) {
  if (running && setup.manager->start_refresh_token_thread() != common::AuthManagerResult::OK) {
    return -1;
  }
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(period);
  const double used = process_cpu_seconds() - before;
  if (running) setup.manager->stop_refresh_token_thread();
  return used;
}

void BM_IdleRefreshThreadCpu(benchmark::State& state) {
  Setup setup;
  const std::chrono::seconds period(state.range(0));
  double with_thread = 0;
  double without = 0;
  for (auto _ : state) {
    without += idle_cpu_over(setup, false, period);
    with_thread += idle_cpu_over(setup, true, period);
  }
  const double minutes = static_cast<double>(state.iterations()) * period.count() / 60.0;
  state.counters["idle_cpu_ms_per_minute"] = (with_thread - without) * 1000.0 / minutes;
  state.counters["baseline_cpu_ms_per_minute"] = without * 1000.0 / minutes;
}
BENCHMARK(BM_IdleRefreshThreadCpu)->Arg(10)->Iterations(3)->Unit(benchmark::kSecond);

void BM_StopLatency(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) {
    if (setup.manager->start_refresh_token_thread() != common::AuthManagerResult::OK) {
      state.SkipWithError("start failed");
      break;
    }
    // Let the thread settle into a pass's sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto start = Clock::now();
    setup.manager->stop_refresh_token_thread();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_StopLatency)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
