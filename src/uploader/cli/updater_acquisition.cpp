#include "uploader/cli/updater_acquisition.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include "common/core/constants.hpp"
#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "platform/file_lock.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/core/deployment_links.hpp"

namespace zepra::uploader::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::array<long, 6> RESUMABLE_STATUSES = {408, 429, 500, 502, 503, 504};

bool updater_present(const fs::path& directory) {
  std::error_code ec;
  const fs::path folder = directory / UPDATER_DIRECTORY_NAME;
  return fs::is_directory(folder, ec) && fs::is_regular_file(folder / UPDATER_EXECUTABLE_NAME, ec);
}

UploaderResult acquire_locked(common::ZEPRAEnv env, const UpdaterAcquisition& acquisition,
                              common::log::Logger& logger) {
  const fs::path package = acquisition.directory / UPDATER_PACKAGE_NAME;
  const std::string url = acquisition.download_origin(env) + std::string(UPDATER_PACKAGE_URL_PATH);
  bool downloaded = false;
  for (int attempt = 1; attempt <= UPDATER_DOWNLOAD_ATTEMPTS && !downloaded; ++attempt) {
    logger.info("Downloading ZEPRA Updater... (" + std::to_string(attempt) + "/" +
                std::to_string(UPDATER_DOWNLOAD_ATTEMPTS) + ")");
    const long status = acquisition.download(url, package);
    if (status >= 200 && status <= 299) {
      downloaded = true;
      break;
    }
    const bool resumable = std::find(RESUMABLE_STATUSES.begin(), RESUMABLE_STATUSES.end(),
                                     status) != RESUMABLE_STATUSES.end();
    const bool again = resumable && attempt < UPDATER_DOWNLOAD_ATTEMPTS;
    logger.warning("Failed to download ZEPRA Updater; HTTP status code " + std::to_string(status) +
                   ", " + (again ? "retrying..." : "aborting download."));
    if (!resumable) return UploaderResult::CLI_BOOTSTRAPPER_DOWNLOAD_UPDATER_CANNOT_RETRY_REQUEST;
  }
  if (!downloaded) return UploaderResult::CLI_BOOTSTRAPPER_DOWNLOAD_UPDATER_RETRY_COUNT_EXCEEDED;

  logger.info("Extracting ZEPRA Updater...");
  try {
    const auto report = acquisition.extract(package, acquisition.directory, acquisition.limits);
    for (const auto& name : report.skipped) {
      logger.warning("Skipped unsafe entry in ZEPRA Updater package: " + name);
    }
  } catch (...) {
    logger.error("Failed to extract ZEPRA Updater: " + common::describe_current_exception());
    return UploaderResult::CLI_BOOTSTRAPPER_EXTRACT_UPDATER_FAILED;
  }

  logger.info("Removing compressed package...");
  std::error_code ec;
  fs::remove(package, ec);  // a package that is already gone is fine
  if (ec) {
    logger.error("Failed to remove ZEPRA Updater package: " +
                 common::describe_error(common::OSError(ec.message() + ": " + package.string())));
    return UploaderResult::CLI_BOOTSTRAPPER_REMOVING_UPDATER_PACKAGE_FAILED;
  }
  logger.info("Successfully setup ZEPRA Updater.");
  return UploaderResult::OK;
}

}  // namespace

UpdaterAcquisition default_updater_acquisition() {
  UpdaterFetch fetch = default_updater_fetch();
  return {common::SCRIPT_DIRECTORY(),
          [](common::ZEPRAEnv env) { return CDN_HOST_MAP().at(env); },
          std::move(fetch.download),
          {},
          std::move(fetch.extract)};
}

UploaderResult download_updater_if_not_exist(common::ZEPRAEnv env) {
  return download_updater_if_not_exist(env, default_updater_acquisition());
}

UploaderResult download_updater_if_not_exist(common::ZEPRAEnv env,
                                             const UpdaterAcquisition& acquisition) {
  auto& logger = common::log::get_logger(UPLOADER_LOGGER_NAME);
  try {
    // The presence check waits for the lock: while another command unpacks,
    // the executable may already exist half written.
    std::optional<platform::FileLock> lock;
    try {
      lock.emplace(platform::FileLock::acquire(acquisition.directory / UPDATER_PACKAGE_LOCK_NAME));
    } catch (const std::system_error&) {
      // No lock file in a read-only directory: nobody can unpack there either.
      if (!updater_present(acquisition.directory)) throw;
    }
    if (!updater_present(acquisition.directory)) return acquire_locked(env, acquisition, logger);
    logger.info("ZEPRAUpdater already exists, skipping download.");
    return UploaderResult::OK;
  } catch (...) {
    // The request layer has logged the transport failure itself.
    logger.debug("Updater download failed: " + common::describe_current_exception());
    return UploaderResult::CLI_BOOTSTRAPPER_DOWNLOAD_UPDATER_FAILED;
  }
}

}  // namespace zepra::uploader::cli
