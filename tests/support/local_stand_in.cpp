/*
 * Runs the local platform program for a test and points the deployment settings of the test's
 * process at it. The constructor starts the program and learns its port from a file, and origin()
 * and use_as_deployment() build on that port.
 */
#include "support/local_stand_in.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "common/config/deployment_settings.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zepra::test {

namespace fs = std::filesystem;

LocalStandIn::LocalStandIn(const Programs& programs, const fs::path& dir,
                           const std::vector<std::string>& extra_args)
    : dir_(dir) {
  const fs::path port_file = dir_ / "port";
  fs::create_directories(dir_);
  // A port file left from an earlier run in the same folder would be taken for the new program's
  // and give a dead port.
  fs::remove(port_file);
  std::vector<std::string> argv = {programs.program,
                                   "--package",
                                   programs.package,
                                   "--public-key",
                                   programs.public_key,
                                   "--output-dir",
                                   (dir_ / "local-platform").string(),
                                   "--port",
                                   "0",
                                   "--port-file",
                                   port_file.string()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  // The process belongs to the member before the wait begins, so when the wait throws, destroying
  // the member still ends the program.
  process_.emplace(argv);
  port_ = wait_for_port_file(port_file, "the local platform stand-in");
}

std::string LocalStandIn::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void LocalStandIn::use_as_deployment() const {
  // Loopback traffic must never go through a proxy of the machine.
  zepra::test::set_env("NO_PROXY", "127.0.0.1,localhost");
  zepra::test::set_env("no_proxy", "127.0.0.1,localhost");
  common::DeploymentSettings settings;
  for (const common::ZEPRAEnv env : common::ALL_ZEPRA_ENVS) {
    for (common::OriginMap* map :
         {&settings.cdn, &settings.zepranet_external, &settings.s_zepranet_external,
          &settings.zepranet_internal, &settings.studio}) {
      (*map)[env] = origin();
    }
  }
  // The program's certificate comes from an authority it writes into its output folder, which the
  // machine does not know.
  settings.ca_bundle = dir_ / "local-platform" / "ca.pem";
  common::use_deployment_settings(std::move(settings));
}

}  // namespace zepra::test
