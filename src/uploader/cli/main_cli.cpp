#include "uploader/cli/main_cli.hpp"

#include "common/core/constants.hpp"
#include "uploader/cli/bootstrap.hpp"

namespace zepra::uploader::cli {

int main_cli(int argc, char** argv) {
  common::init_process_args(argc, argv);
  int exit_code = 0;
  const auto args = interim::parse_cli_args(argc, argv, exit_code);
  if (!args) return exit_code;
  return run_bootstrap(*args);
}

}  // namespace zepra::uploader::cli
