#include "uploader/cli/main_cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <variant>

#include "common/core/constants.hpp"
#include "common/core/library_start.hpp"
#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "uploader/cli/bootstrap.hpp"
#include "uploader/core/uploader_result.hpp"
#include "uploader/util/parse/uploader_cli_args_parser.hpp"

namespace zepra::uploader::cli {

int main_cli(int argc, char** argv) {
  common::init_process_args(argc, argv);
  try {
    common::start_library();
  } catch (...) {
    std::cerr << "Error: " << common::describe_current_exception() << '\n';
    return to_int(UploaderResult::UNEXPECTED_EXCEPTION);
  }
  auto parsed = parse::parse_command_line(argc, argv, std::cout, std::cerr);
  if (const int* exit_code = std::get_if<int>(&parsed)) return *exit_code;
  return run_bootstrap(std::get<UploaderCLIArgs>(parsed));
}

void end_process(int exit_code) {
  common::log::flush_all_loggers();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::exit(exit_code);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  std::exit(exit_code);
#else
  std::_Exit(exit_code);
#endif
#else
  std::_Exit(exit_code);
#endif
}

}  // namespace zepra::uploader::cli
