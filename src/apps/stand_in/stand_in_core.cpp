// Stand-in for the upload engine ZEPRAUploaderCLICore. It reads the engine's
// command line with the real option parser, uploads nothing, and ends with the
// exit code it is told to use. Environment variables:
//
//   ZEPRA_STAND_IN_CORE_EXIT       exit code (default 0)
//   ZEPRA_STAND_IN_CORE_RECORD     file that receives the arguments as one JSON line
//   ZEPRA_STAND_IN_CORE_INTERRUPT  "1": behave as if Ctrl+C was pressed in the
//                                  console while it runs (the interrupt reaches
//                                  its parent and itself)
//   ZEPRA_STAND_IN_CORE_PARENT_MAPS  file that receives the parent's memory map
//                                  (Linux: /proc/<parent>/maps), which shows the
//                                  shared objects the command had loaded
//   ZEPRA_STAND_IN_CORE_CREDENTIALS  file that receives, as one JSON line, where
//                                  the password came from (the PasswordSource
//                                  number), its length, whether ZEPRA_PASSWORD
//                                  is still in the environment, and the user id
#if !defined(_WIN32)
#include <signal.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <string>

#include "apps/stand_in/stand_in_record.hpp"
#include "common/core/constants.hpp"
#include "uploader/util/parse/uploader_cli_args_parser.hpp"

using namespace zepra::stand_in;

int main(int argc, char** argv) {
  record_arguments("ZEPRA_STAND_IN_CORE_RECORD", zepra::platform::main_arguments(argc, argv));
#if defined(__linux__)
  if (const auto maps = env("ZEPRA_STAND_IN_CORE_PARENT_MAPS")) {
    replace_file(*maps, read_bytes("/proc/" + std::to_string(::getppid()) + "/maps"));
  }
#endif
  zepra::common::init_process_args(argc, argv);
  // The real engine's option table: a line the bootstrap command builds wrongly
  // ends here with the parser's 2 or 1.
  return zepra::uploader::parse::upload_engine_cli_args(
      argc, argv, [](const zepra::uploader::UploaderCLIArgs& args) {
        // Where the password came from, and that no child of this engine would
        // inherit it; never the password itself.
        if (const auto path = env("ZEPRA_STAND_IN_CORE_CREDENTIALS")) {
          const nlohmann::json line = {
              {"password_source", static_cast<int>(args.password_source())},
              {"password_length", args.password().value().size()},
              {"password_in_environment", env("ZEPRA_PASSWORD").has_value()},
              {"user_id", args.user_id()}};
          std::ofstream(utf8_path(*path), std::ios::app | std::ios::binary) << line.dump() << '\n';
        }
#if !defined(_WIN32)
        if (env("ZEPRA_STAND_IN_CORE_INTERRUPT") == "1") {
          ::kill(::getppid(), SIGINT);
          ::raise(SIGINT);
        }
#endif
        const int code = std::stoi(env("ZEPRA_STAND_IN_CORE_EXIT").value_or("0"));
        std::printf("ZEPRAUploaderCLICore (stand-in): game %s, nothing uploaded, exit code %d\n",
                    args.game_id().c_str(), code);
        std::fflush(stdout);
        return code;
      });
}
