#include "uploader/cli/main_cli.hpp"

#include "common/core/constants.hpp"

namespace zepra::uploader::cli {

int main_cli(int argc, char** argv) {
  common::init_process_args(argc, argv);
  return 0;
}

}  // namespace zepra::uploader::cli
