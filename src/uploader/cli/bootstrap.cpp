#include "uploader/cli/bootstrap.hpp"

#include <optional>
#include <system_error>

#include "common/config/deployment_settings.hpp"
#include "common/core/constants.hpp"
#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "common/util/utf8_path.hpp"
#include "platform/executable_image.hpp"
#include "platform/file_lock.hpp"
#include "platform/interrupt.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "uploader/cli/command_report.hpp"
#include "uploader/cli/console_log.hpp"
#include "uploader/cli/run_events.hpp"
#include "uploader/cli/updater_acquisition.hpp"
#include "uploader/config/uploader_local_json_config.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/core/uploader_execution_context.hpp"
#include "uploader/util/parse/uploader_cli_args_parser.hpp"
#include "uploader/util/updater/updater_runner.hpp"
#include "uploader/util/updater/updater_signature.hpp"

namespace zepra::uploader::cli {
namespace {

namespace fs = std::filesystem;
using core::UploaderExecutionContext;

// A password that other users of the machine can see: on a command line, or
// in a run settings file they can read.
void warn_of_visible_password(const UploaderCLIArgs& args, common::log::Logger& logger) {
  if (args.password_source() == PasswordSource::COMMAND_LINE) {
    logger.warning(
        "The password on the command line (-pw) is visible to other users of this machine: use "
        "the environment variable ZEPRA_PASSWORD or --password-stdin instead");
  } else if (args.password_source() == PasswordSource::FILE && args.config() &&
             platform::readable_by_others(*args.config())) {
    logger.warning("The run settings file " + common::path_to_utf8(*args.config()) +
                   " holds the password and can be read by other users of this machine: make "
                   "it readable by you alone");
  }
}

int run_stages(const UploaderCLIArgs& args, const UpdaterFetch& fetch, common::log::Logger& logger,
               CommandReport& report) {
  const fs::path here = common::SCRIPT_DIRECTORY();
  const fs::path engine_dir = here / std::string(to_string(UploaderAppType::CLI_CORE));
  report.start(here / UPDATER_DIRECTORY_NAME / UPDATER_EXECUTABLE_NAME,
               engine_dir / ENGINE_EXECUTABLE_NAME);
  for (const std::string& warning : common::deployment_settings_warnings()) {
    logger.warning(warning);
  }
  warn_of_visible_password(args, logger);
  if (args.result_file()) {
    logger.info("The result goes to " + common::path_to_utf8(*args.result_file()));
  }
  const UploaderResult acquired = static_cast<UploaderResult>(
      report.stage("updater_download", "make ZEPRA Updater present", [&] {
        return to_int(
            download_updater_if_not_exist(args.env(), default_updater_acquisition(fetch)));
      }));
  if (acquired != UploaderResult::OK) {
    logger.warning("Failed to download ZEPRAUpdater; exit ZEPRA Uploader CLI (" +
                   std::to_string(to_int(acquired)) + ")");
    return to_int(acquired);
  }

  // Every input at its default: the updater runs in its command-line mode,
  // verified with the deployment's updater signing key. The credentials are
  // for the engine alone.
  updater::UpdaterRunOptions options;
  options.environment = {{std::string(parse::PASSWORD_VARIABLE), std::nullopt},
                         {std::string(parse::USER_ID_VARIABLE), std::nullopt}};
  options.output_to_error = args.json();
  const int ran = report.stage("updater_run", "run ZEPRA Updater", [&] {
    // One updater at a time per directory: two would install into the same
    // engine folder. The engines may run side by side.
    std::optional<std::system_error> read_only;
    std::optional<platform::FileLock> lock;
    try {
      const auto config = UploaderExecutionContext::local_config();
      lock = take_install_lock(here / UPDATER_RUN_LOCK_NAME,
                               config ? config->updater_lock_wait()
                                      : std::chrono::seconds(DEFAULT_UPDATER_LOCK_TIMEOUT_SECONDS),
                               logger, &read_only);
    } catch (...) {
      logger.error("Failed to run ZEPRA Updater: " + common::describe_current_exception());
      return to_int(UploaderResult::CLI_BOOTSTRAPPER_UPDATE_FAILED);
    }
    // Where no lock file can be made nothing can be installed either, so
    // there is nothing to serialise; a failing updater reports so itself.
    if (read_only) {
      logger.warning("Running ZEPRA Updater without the run lock: " +
                     common::describe_error(*read_only));
    }
    const updater::UpdaterResult updated =
        updater::run_updater(here / UPDATER_DIRECTORY_NAME / UPDATER_EXECUTABLE_NAME, args.env(),
                             UPLOADER_CLI_SERVICE_CODE, engine_dir, options);
    if (platform::interrupt_received()) {
      logger.error("ZEPRA Updater was interrupted (Ctrl+C)");
      return platform::INTERRUPTED_EXIT_CODE;
    }
    if (updated != updater::UpdaterResult::UPLOADER_UPDATED &&
        updated != updater::UpdaterResult::UPLOADER_UP_TO_DATE) {
      return to_int(UploaderResult::CLI_BOOTSTRAPPER_UPDATE_FAILED);
    }
    return 0;
  });
  if (ran != 0) return ran;

  const fs::path engine = engine_dir / ENGINE_EXECUTABLE_NAME;
  // The engine is held and checked like the updater: exactly the verified
  // bytes run. A missing engine is an unexpected failure (999) as before.
  std::optional<platform::ExecutableImage> image;
  const int verified = report.stage("engine_verification", "verify ZEPRA Uploader CLI Core", [&] {
    try {
      image = platform::ExecutableImage::open(engine);
    } catch (...) {
      // An updater that reported success without installing the engine.
      logger.error("Failed to open ZEPRA Uploader CLI Core: " +
                   common::describe_current_exception());
      return to_int(UploaderResult::UNEXPECTED_EXCEPTION);
    }
    try {
      updater::verify_updater_image(*image, engine_dir / ENGINE_SIGNATURE_FILE_NAME,
                                    updater::deployment_signing_public_key());
    } catch (...) {
      logger.error("Failed to verify ZEPRA Uploader CLI Core: " +
                   common::describe_current_exception());
      return to_int(UploaderResult::CLI_BOOTSTRAPPER_UPDATE_FAILED);
    }
    return 0;
  });
  if (verified != 0) return verified;
  // The password reaches the engine in its environment, which other users
  // cannot read, never on its command line, which they can.
  logger.info("Run ZEPRA Uploader CLI Core: " + common::path_to_utf8(engine) + " " +
              updater::format_command_list(args.to_command_list(true, false)));
  std::vector<std::string> command = {common::path_to_utf8(engine)};
  const auto items = args.to_command_list(false, false);
  command.insert(command.end(), items.begin(), items.end());
  int exit_code = 0;
  {
    // The engine sees Ctrl+C itself and decides how to end; its code is ours.
    platform::InterruptGuard guard;
    // The engine lives in its own folder; it uses the command's deployment
    // settings.
    platform::ProcessOptions engine_options;
    engine_options.environment.emplace_back(
        std::string(common::DEPLOYMENT_SETTINGS_VARIABLE),
        common::path_to_utf8(common::deployment_settings_path()));
    engine_options.environment.emplace_back(std::string(parse::PASSWORD_VARIABLE),
                                            args.password().value());
    engine_options.environment.emplace_back(std::string(parse::USER_ID_VARIABLE), std::nullopt);
    // The engine's events: its whole result code and cause, passed on.
    engine_options.channel = report.engine_channel();
    engine_options.output_to_error = args.json();
    exit_code = report.engine_result(image->run(command, engine_options).exit_code);
  }
  if (exit_code == 0) {
    logger.info("ZEPRA Uploader CLI Core result: SUCCESS (exit code 0)");
  } else {
    // The engine's cause is this line's: the console ends with it.
    // The result's name where the engine's events confirmed the code.
    const std::string name = report.name_of_result(exit_code);
    logger.error("ZEPRA Uploader CLI Core result: FAILED (exit code " + std::to_string(exit_code) +
                 (name == "UNKNOWN" ? std::string() : ", " + name) + "): " + report.cause());
  }
  return exit_code;
}

}  // namespace

int run_bootstrap(const UploaderCLIArgs& args, const UpdaterFetch& fetch) {
  int exit_code = 0;
  auto& logger = common::log::get_logger(UPLOADER_LOGGER_NAME);
  // With --json standard output holds the events alone; the log lines go to
  // standard error.
  const auto events = args.json() ? EventSink::to_stream(COMMAND_SOURCE, stdout) : nullptr;
  const auto errors = std::make_shared<LastErrorLine>();
  CommandReport report(args, events, errors);
  try {
    core::ConsoleHandlers console;
    if (!args.hide_logs()) {
      console.push_back({make_console_log_handler(args.json() ? stderr : stdout), false});
    }
    console.push_back({errors, false});
    if (events) console.push_back({std::make_shared<WarningEvents>(events), false});
    const auto startup =
        UploaderExecutionContext::initialize(UploaderAppType::CLI_BOOTSTRAPPER, args, console);
    const UploaderResult started = startup.get();
    // A failed start-up has logged its cause; the command adds no line.
    if (started == UploaderResult::OK) {
      exit_code = run_stages(args, fetch, logger, report);
    } else {
      exit_code = to_int(started);
      report.set_cause("start_up", "start ZEPRA Uploader CLI: result " + result_name(exit_code) +
                                       " (the lines above say why)");
    }
  } catch (...) {
    const std::string error = common::describe_current_exception();
    logger.error("Unexpected error occurred: " + error);
    exit_code = to_int(UploaderResult::UNEXPECTED_EXCEPTION);
    if (report.cause().empty()) report.set_cause("", "run ZEPRA Uploader CLI: " + error);
  }
  report.end(exit_code);
  common::log::flush_all_loggers();
  return exit_code;
}

}  // namespace zepra::uploader::cli
