#include "uploader/cli/updater_acquisition.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include "common/core/constants.hpp"
#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "common/util/utf8_path.hpp"
#include "platform/file_lock.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/core/deployment_links.hpp"
#include "uploader/util/updater/updater_install.hpp"
#include "uploader/util/updater/updater_signature.hpp"

namespace zepra::uploader::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::array<long, 6> RESUMABLE_STATUSES = {408, 429, 500, 502, 503, 504};

bool updater_present(const fs::path& directory) {
  std::error_code ec;
  const fs::path folder = directory / UPDATER_DIRECTORY_NAME;
  return fs::is_directory(folder, ec) && fs::is_regular_file(folder / UPDATER_EXECUTABLE_NAME, ec);
}

// Removes the package when the acquisition ends on a path that does not
// remove it itself (a refused status, a failed transfer), so that a package
// is never taken up again by a later run.
class PackageCleanup {
 public:
  explicit PackageCleanup(fs::path package) : package_(std::move(package)) {}
  PackageCleanup(const PackageCleanup&) = delete;
  PackageCleanup& operator=(const PackageCleanup&) = delete;
  ~PackageCleanup() {
    std::error_code ignored;
    if (armed_) fs::remove(package_, ignored);
  }
  // Removes the package now; the failure text, or empty.
  std::string remove() {
    armed_ = false;
    std::error_code ec;
    fs::remove(package_, ec);  // a package that is already gone is fine
    if (!ec) return {};
    return common::describe_error(
        common::OSError(ec.message() + ": " + common::path_to_utf8(package_)));
  }

 private:
  fs::path package_;
  bool armed_ = true;
};

UploaderResult acquire_locked(common::ZEPRAEnv env, const UpdaterAcquisition& acquisition,
                              const std::string& signing_key, common::log::Logger& logger) {
  const fs::path package = acquisition.directory / UPDATER_PACKAGE_NAME;
  const std::string url = acquisition.download_origin(env) + std::string(UPDATER_PACKAGE_URL_PATH);
  PackageCleanup cleanup(package);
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
    const auto report = updater::install_updater_package(
        package, acquisition.directory, UPDATER_DIRECTORY_NAME, UPDATER_EXECUTABLE_NAME,
        signing_key, acquisition.limits, acquisition.extract);
    for (const auto& name : report.ignored) {
      logger.warning("Skipped entry in ZEPRA Updater package: " + name);
    }
  } catch (...) {
    logger.error("Failed to extract ZEPRA Updater: " + common::describe_current_exception());
    // A package that was refused once is refused again: it goes.
    if (const std::string problem = cleanup.remove(); !problem.empty()) {
      logger.error("Failed to remove ZEPRA Updater package: " + problem);
    }
    return UploaderResult::CLI_BOOTSTRAPPER_EXTRACT_UPDATER_FAILED;
  }

  logger.info("Removing compressed package...");
  if (const std::string problem = cleanup.remove(); !problem.empty()) {
    logger.error("Failed to remove ZEPRA Updater package: " + problem);
    return UploaderResult::CLI_BOOTSTRAPPER_REMOVING_UPDATER_PACKAGE_FAILED;
  }
  logger.info("Successfully setup ZEPRA Updater.");
  return UploaderResult::OK;
}

}  // namespace

UpdaterAcquisition default_updater_acquisition(UpdaterFetch fetch) {
  return {common::SCRIPT_DIRECTORY(),
          [](common::ZEPRAEnv env) { return CDN_HOST_MAP().at(env); },
          std::move(fetch.download),
          {},
          std::nullopt,
          std::move(fetch.extract)};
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
    const std::string signing_key = acquisition.signing_public_key
                                        ? *acquisition.signing_public_key
                                        : updater::deployment_signing_public_key();
    if (updater_present(acquisition.directory)) {
      const std::string problem = updater::check_installed_updater(
          acquisition.directory, UPDATER_DIRECTORY_NAME, UPDATER_EXECUTABLE_NAME, signing_key);
      if (problem.empty()) {
        logger.info("ZEPRAUpdater already exists, skipping download.");
        return UploaderResult::OK;
      }
      if (!lock) {
        // Nothing can be installed here; the updater run refuses it (1906).
        logger.warning("ZEPRAUpdater failed its check and cannot be installed again here: " +
                       problem);
        return UploaderResult::OK;
      }
      // A broken install (an interrupted copy, a damaged file) counts as missing.
      logger.warning("ZEPRAUpdater failed its check, installing it again: " + problem);
    }
    return acquire_locked(env, acquisition, signing_key, logger);
  } catch (...) {
    logger.error("Failed to download ZEPRA Updater: " + common::describe_current_exception());
    return UploaderResult::CLI_BOOTSTRAPPER_DOWNLOAD_UPDATER_FAILED;
  }
}

}  // namespace zepra::uploader::cli
