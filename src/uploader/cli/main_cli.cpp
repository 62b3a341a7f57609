/*
 * Takes the command from its raw arguments to an exit code: it starts the library, prepares the
 * updater's check on a second thread, parses the command line meanwhile and hands the parsed
 * arguments to the bootstrap. A failed start or a parse that yields an exit code ends the command
 * before the bootstrap. end_process is the separate last step, which flushes the outputs before it
 * ends the process.
 */
#include "uploader/cli/main_cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <system_error>
#include <variant>

#include "common/config/deployment_settings.hpp"
#include "common/core/constants.hpp"
#include "common/core/library_start.hpp"
#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "common/util/version.hpp"
#include "platform/process_info.hpp"
#include "uploader/cli/bootstrap.hpp"
#include "uploader/cli/updater_acquisition.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/core/uploader_result.hpp"
#include "uploader/util/parse/uploader_cli_args_parser.hpp"
#include "uploader/util/updater/updater_signature.hpp"

namespace zepra::uploader::cli {

std::string version_text(const std::filesystem::path& directory) {
  std::string out = "ZEPRAUploaderCLI " + common::get_version() + "\n";
  const auto installed = [&](const std::string& name, const std::filesystem::path& program) {
    // With an error code passed in, a path that cannot be examined counts as not installed instead
    // of throwing.
    std::error_code ec;
    out += name + " " +
           (std::filesystem::is_regular_file(program, ec) ? common::get_version_from_file(program)
                                                          : std::string("(not installed)")) +
           "\n";
  };
  installed("ZEPRAUpdater", directory / UPDATER_DIRECTORY_NAME / UPDATER_EXECUTABLE_NAME);
  installed("ZEPRAUploaderCLICore",
            directory / std::string(to_string(UploaderAppType::CLI_CORE)) / ENGINE_EXECUTABLE_NAME);
  return out;
}

int main_cli(int argc, char** argv, const UpdaterFetch& fetch) {
  common::init_process_args(argc, argv);
  try {
    common::start_library();
  } catch (...) {
    std::cerr << "Error: " << common::describe_current_exception() << '\n';
    return to_int(UploaderResult::UNEXPECTED_EXCEPTION);
  }
  // The updater's check comes after the parse and the start-up: OpenSSL's
  // first-use cost and the deployment settings' loading are paid meanwhile, on
  // a thread of their own. A settings file that fails to load fails again
  // where the check asks for it, which reports it.
  std::future<void> check_ready;
  try {
    // The future lives outside this block because the destructor of a std::async future waits for
    // its thread: inside the try it would hold up the parse. The same wait takes place when
    // main_cli returns, early exits included.
    check_ready = std::async(std::launch::async, [] {
      updater::prepare_signature_check();
      try {
        common::deployment_settings();
      } catch (...) {
      }
    });
  } catch (const std::system_error&) {
    // No thread: the check pays for itself.
  }
  parse::ParseContext context = parse::ParseContext::current();
  context.version_text = [] { return version_text(common::SCRIPT_DIRECTORY()); };
  auto parsed = parse::parse_command_line(platform::main_arguments(argc, argv), std::cout,
                                          std::cerr, context);
  // The parse gives either an exit code or the arguments; the std::get below relies on the code
  // having been ruled out here.
  if (const int* exit_code = std::get_if<int>(&parsed)) return *exit_code;
  return run_bootstrap(std::get<UploaderCLIArgs>(parsed), fetch);
}

void end_process(int exit_code) {
  // The loggers come first, since what they flush may land in the streams flushed after them.
  // std::_Exit need not flush C streams, so text still buffered at that point could be lost.
  common::log::flush_all_loggers();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::exit(exit_code);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  // This test is nested because a compiler without __has_feature could not parse the call in the
  // #elif line itself.
  std::exit(exit_code);
#else
  std::_Exit(exit_code);
#endif
#else
  std::_Exit(exit_code);
#endif
}

}  // namespace zepra::uploader::cli
