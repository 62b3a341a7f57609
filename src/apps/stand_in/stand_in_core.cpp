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
//   ZEPRA_STAND_IN_CORE_EVENTS     "1": writes the engine's events as the real
//                                  engine does (into the command's channel, or
//                                  to standard output with --json): start, one
//                                  stage, an error naming ZEPRA_STAND_IN_CORE_CAUSE
//                                  when the exit code is not 0, and the result
//                                  with the whole exit code (build "SB1" and a
//                                  studio link after success, the dry run's
//                                  plan with --dry-run)
//   ZEPRA_STAND_IN_CORE_EVENT_LINES  file whose lines are written into the
//                                  channel as they are, before the events
//                                  (lines the command must refuse)
//   ZEPRA_STAND_IN_CORE_REPORTED   the result that the result event names
//                                  instead of the exit code
#if !defined(_WIN32)
#include <signal.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <string>

#include "apps/stand_in/stand_in_record.hpp"
#include "common/core/constants.hpp"
#include "platform/child_channel.hpp"
#include "uploader/cli/run_events.hpp"
#include "uploader/util/parse/uploader_cli_args_parser.hpp"

using namespace zepra::stand_in;
namespace cli = zepra::uploader::cli;

namespace {

void write_events(const zepra::uploader::UploaderCLIArgs& args, int code) {
  std::shared_ptr<cli::EventSink> events;
  if (auto channel = zepra::platform::ChannelWriter::from_environment(
          std::string(cli::EVENT_CHANNEL_VARIABLE))) {
    if (const auto lines = env("ZEPRA_STAND_IN_CORE_EVENT_LINES")) {
      std::ifstream in(*lines, std::ios::binary);
      for (std::string line; std::getline(in, line);) channel->write_all(line + "\n");
    }
    events = cli::EventSink::to_channel(cli::ENGINE_SOURCE, std::move(*channel));
  } else if (args.json()) {
    events = cli::EventSink::to_stream(cli::ENGINE_SOURCE, stdout);
  } else {
    return;
  }
  events->emit("start", {{"versions", {{"engine", "0.0.0.0"}}},
                         {"environment", std::string(zepra::common::to_string(args.env()))},
                         {"game_id", args.game_id()},
                         {"dry_run", args.dry_run()}});
  events->stage_started("upload_files");
  events->warning("stand-in warning: nothing is uploaded");
  const int reported =
      std::stoi(env("ZEPRA_STAND_IN_CORE_REPORTED").value_or(std::to_string(code)));
  events->stage_ended("upload_files", reported);
  if (reported != 0) {
    events->error(reported, "upload_files",
                  env("ZEPRA_STAND_IN_CORE_CAUSE").value_or("stand-in failure"));
  }
  cli::RunResult result{.result = reported, .duration_seconds = 0.25};
  if (reported == 0) {
    result.build_id = "SB1";
    result.studio_link = "https://studio.example/SB1";
  }
  if (args.dry_run()) {
    result.plan = {{"files", 1},
                   {"bytes", 9},
                   {"refused", nlohmann::json::array()},
                   {"continues_build", nullptr},
                   {"aborts_build", nullptr},
                   {"reused_files", nullptr},
                   {"reused_bytes", nullptr}};
  }
  events->result(result);
}

}  // namespace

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
        if (env("ZEPRA_STAND_IN_CORE_EVENTS") == "1") write_events(args, code);
        std::printf("ZEPRAUploaderCLICore (stand-in): game %s, nothing uploaded, exit code %d\n",
                    args.game_id().c_str(), code);
        std::fflush(stdout);
        return code;
      });
}
