/*
 * Runs the updater program as a child process, waits for it and turns its exit code into an
 * UpdaterResult. Each round of the loop in run_updater builds the command line, obtains an image
 * that passed the signature check (one kept earlier in this process, or one opened now) and runs
 * it. Exit code 3 leads to another round with "-ss" added; other codes end the loop. What is
 * thrown inside the loop is logged and becomes FAILED, so the cause is found in the log and not in
 * the result.
 */
#include "uploader/util/updater/updater_runner.hpp"

#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "common/util/utf8_path.hpp"
#include "platform/executable_image.hpp"
#include "platform/interrupt.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/util/updater/updater_signature.hpp"

namespace zepra::uploader::updater {
namespace {

std::string signing_key(const UpdaterRunOptions& options) {
  if (options.signing_public_key) return *options.signing_public_key;
  return deployment_signing_public_key();
}

}  // namespace

std::vector<std::string> build_updater_command_line(const std::filesystem::path& updater_path,
                                                    common::ZEPRAEnv env,
                                                    std::string_view service_code,
                                                    const std::filesystem::path& target_directory,
                                                    const UpdaterRunOptions& options) {
  std::vector<std::string> line = {common::path_to_utf8(updater_path),
                                   std::string(common::to_string(env)), std::string(service_code),
                                   common::path_to_utf8(target_directory)};
  // Presence decides, not the value: a version of 0 is still passed, as "-v" "0". The same holds
  // for the theme number below.
  if (options.uploader_version) {
    line.push_back("-v");
    line.push_back(std::to_string(*options.uploader_version));
  }
  if (options.updater_config_path) {
    line.push_back("-c");
    line.push_back(common::path_to_utf8(*options.updater_config_path));
  }
  if (options.updater_theme_type) {
    line.push_back("-t");
    line.push_back(std::to_string(*options.updater_theme_type));
  }
  if (options.skip_update_updater) line.push_back("-ss");
  if (options.updater_cli_mode) line.push_back("-cl");
  if (options.language_code && !options.language_code->empty()) {
    line.push_back("-lc");
    line.push_back(*options.language_code);
  }
  return line;
}

// Items are quoted but not escaped, so an item that holds a quote reads ambiguously. The text is
// for the log; the process is started from the vector itself. An empty list gives "[]".
std::string format_command_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '\'';
    out += items[i];
    out += '\'';
  }
  out += ']';
  return out;
}

UpdaterResult run_updater(const std::filesystem::path& updater_path, common::ZEPRAEnv env,
                          std::string_view service_code,
                          const std::filesystem::path& target_directory,
                          const UpdaterRunOptions& options) {
  auto& logger = common::log::get_logger(UPLOADER_LOGGER_NAME);
  // Returns before a key is looked up or an image is taken, so an image kept by an earlier check
  // stays kept.
  if (options.skip_update_uploader) {
    logger.info("Updating the ZEPRA Uploader is skipped (set in flag).");
    return UpdaterResult::UPLOADER_UP_TO_DATE;
  }
  // A copy, because a restart has to set skip_update_updater while the caller's options stay as
  // they are.
  UpdaterRunOptions current = options;
  try {
    for (;;) {
      const auto command =
          build_updater_command_line(updater_path, env, service_code, target_directory, current);
      logger.info("Run ZEPRA Updater: " + format_command_list(command));
      // Open once, check the held bytes, start the held bytes: nothing can be
      // swapped in between, on the first run or after a self-update. Bytes
      // checked earlier in this process (the presence check, the install)
      // are started as they were checked.
      const std::string key = signing_key(current);
      // Taking empties the slot, so after exit code 3 the next round normally finds nothing here
      // and opens the file anew. That is needed, since the updater may have replaced its own
      // executable.
      auto kept = take_verified_image(updater_path, key);
      const platform::ExecutableImage image = kept ? std::move(*kept) : [&] {
        auto opened = platform::ExecutableImage::open(updater_path);
        verify_updater_image(opened, updater_path.parent_path() / UPDATER_SIGNATURE_FILE_NAME, key);
        return opened;
      }();
      int exit_code = 0;
      {
        // The guard covers just the child's run; its scope ends before the interrupt is looked at.
        platform::InterruptGuard guard;
        platform::ProcessOptions process;
        process.environment = options.environment;
        process.output_to_error = options.output_to_error;
        exit_code = image.run(command, process).exit_code;
      }
      // Tested before the exit code, so an interrupted run is FAILED even if the updater ended
      // with 0, and a 3 does not restart it.
      if (platform::interrupt_received()) {
        logger.warning("ZEPRA Updater was interrupted (exit code " + std::to_string(exit_code) +
                       ")");
        return UpdaterResult::FAILED;
      }
      switch (exit_code) {
        case 0:
          logger.info("ZEPRA Uploader has been updated successfully.");
          return UpdaterResult::UPLOADER_UPDATED;
        case 2:
          logger.info("ZEPRA Uploader is already up-to-date.");
          return UpdaterResult::UPLOADER_UP_TO_DATE;
        case 3:
          logger.info("ZEPRA Updater has updated itself. Restart ZEPRA Updater.");
          // Without this flag the restarted updater would be free to update itself again and
          // answer 3 once more.
          current.skip_update_updater = true;
          continue;
        default:
          logger.warning("Failed to update ZEPRA Uploader (Updater returned code " +
                         std::to_string(exit_code) + ")");
          return UpdaterResult::FAILED;
      }
    }
  } catch (...) {
    logger.error("Failed to run ZEPRA Updater: " + common::describe_current_exception());
    return UpdaterResult::FAILED;
  }
}

}  // namespace zepra::uploader::updater
