#include "uploader/cli/main_cli.hpp"

#include <iostream>
#include <variant>

#include "common/core/constants.hpp"
#include "uploader/util/parse/uploader_cli_args_parser.hpp"

namespace zepra::uploader::cli {

int main_cli(int argc, char** argv) {
  common::init_process_args(argc, argv);
  auto parsed = parse::parse_command_line(argc, argv, std::cout, std::cerr);
  if (const int* exit_code = std::get_if<int>(&parsed)) return *exit_code;
  const UploaderCLIArgs& args = std::get<UploaderCLIArgs>(parsed);
  static_cast<void>(args);  // the stages take the record from here
  return 0;
}

}  // namespace zepra::uploader::cli
