// The local platform stand-in's sign-in block: the demo account signs in with
// the repository's local deployment settings, and route faults switch on.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/config/deployment_settings.hpp"
#include "common/core/manager/zepra_auth_manager.hpp"
#include "common/util/http_request/http_request.hpp"
#include "support/background_process.hpp"
#include "support/scoped_env.hpp"
#include "support/stepped_clock.hpp"
#include "support/temp_dir.hpp"
#include "uploader/util/request/product_calls.hpp"

namespace zepra::common {
namespace {

namespace fs = std::filesystem;

class LocalPlatformSignInThreadedTest : public ::testing::Test {
 protected:
  LocalPlatformSignInThreadedTest() {
    // Keeps requests to the loopback address away from a proxy set in the environment.
    zepra::test::set_env("NO_PROXY", "127.0.0.1,localhost");
    // The server gets this copy by path and serve() loads the same file, so both sides start from
    // equal settings.
    fs::copy_file(fs::path(ZEPRA_SOURCE_DIR) / "config" / "deployment.local.json",
                  dir_ / "deployment.json");
  }
  ~LocalPlatformSignInThreadedTest() override { set_http_transport_settings({}); }

  // `extra` goes after the fixed options. Port 0 lets the system pick a free port, which the
  // server reports through the port file; the wait for that file must come before the origins can
  // be built.
  void serve(std::vector<std::string> extra) {
    const fs::path port_file = dir_ / "port";
    std::vector<std::string> argv = {ZEPRA_LOCAL_PLATFORM_PROGRAM,
                                     "--package",
                                     ZEPRA_UPDATER_PACKAGE,
                                     "--public-key",
                                     ZEPRA_UPDATER_PUBLIC_KEY,
                                     "--output-dir",
                                     (dir_ / "local-platform").string(),
                                     "--port",
                                     "0",
                                     "--port-file",
                                     port_file.string(),
                                     "--deployment-settings",
                                     (dir_ / "deployment.json").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_.emplace(argv);
    const int port = test::wait_for_port_file(port_file, "the local platform stand-in");
    DeploymentSettings settings = load_deployment_settings_file(dir_ / "deployment.json");
    const std::string origin = "https://127.0.0.1:" + std::to_string(port);
    // Each environment in these five maps gets the same local origin, so tests may sign in to LIVE
    // or SANDBOX alike.
    for (OriginMap* map :
         {&settings.cdn, &settings.zepranet_external, &settings.s_zepranet_external,
          &settings.zepranet_internal, &settings.studio}) {
      for (auto& [env, value] : *map) value = origin;
    }
    use_deployment_settings(std::move(settings));
  }

  ZEPRAAuthManager demo(const char* password, test::SteppedClock* clock = nullptr) {
    AuthManagerOptions options{.user_id = "demo@example.com", .user_pw = MaskedStr(password)};
    if (clock) options.timing = clock->timing();
    return ZEPRAAuthManager(AuthClientType::LAUNCHER, ZEPRAEnv::LIVE, "caller", options);
  }

  test::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the server goes first, while its files still
  // exist.
  std::optional<test::BackgroundProcess> server_;
};

TEST_F(LocalPlatformSignInThreadedTest, DemoAccountSignsInRefreshesAndSignsOut) {
  serve({"--token-lifetime", "30", "--script", "POST:/sign/v2.0/pc/refresh:503,service"});
  EXPECT_EQ(demo("not-the-password").sign_in(), AuthManagerResult::SIGN_IN_CANNOT_RETRY_REQUEST);

  // Cut to microseconds, since the system clock may tick finer and the expiry is compared for
  // equality with this start plus 30 seconds.
  const auto start =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  test::SteppedClock clock(start);
  ZEPRAAuthManager manager = demo("demo-password", &clock);
  ASSERT_EQ(manager.sign_in(), AuthManagerResult::OK);
  const std::string first = manager.access_token()->value();
  EXPECT_EQ(manager.access_token()->expired_at(), start + std::chrono::seconds(30));

  // The refresh meets one 503 first, then the service rotates the pair.
  ASSERT_EQ(manager.start_refresh_token_thread(), AuthManagerResult::OK);
  clock.run_until(start + std::chrono::seconds(60));
  // The refresh thread replaces the token, so it must have paused before the new value is read.
  // Sixty seconds are two token lifetimes, which leaves room for the failed try and its repeat.
  ASSERT_TRUE(clock.wait_paused());
  EXPECT_NE(manager.access_token()->value(), first);
  EXPECT_TRUE(manager.provider()->is_refresh_token_thread_running());
  manager.stop_refresh_token_thread();

  // The studio takes the token the sign-in service issued, until sign-out.
  const auto token = manager.access_token();
  auto product_meta = [&token] {
    return std::get<1>(
        uploader::http_get_product_meta(ZEPRAEnv::LIVE, "demo-game", "caller", *token, "ko", "KR"));
  };
  EXPECT_EQ(product_meta(), 0);
  EXPECT_EQ(manager.sign_out(), AuthManagerResult::OK);
  EXPECT_NE(product_meta(), 0);
}

TEST_F(LocalPlatformSignInThreadedTest, OtherDemoAccountFromTheCommandLine) {
  serve({"--demo-user", "ci@example.com", "--demo-password", "비밀번호"});
  AuthManagerOptions options{.user_id = "ci@example.com", .user_pw = MaskedStr("비밀번호")};
  ZEPRAAuthManager manager(AuthClientType::LAUNCHER, ZEPRAEnv::SANDBOX, "caller", options);
  EXPECT_EQ(manager.sign_in(), AuthManagerResult::OK);
  // The account given on the command line takes the place of the default one, which is now
  // refused.
  EXPECT_EQ(demo("demo-password").sign_in(), AuthManagerResult::SIGN_IN_CANNOT_RETRY_REQUEST);
}

}  // namespace
}  // namespace zepra::common
