/*
 * Installs the updater in the command's folder when it is absent or fails its check.
 * download_updater_if_not_exist takes the folder's lock, clears leftovers, obtains the signing key
 * and checks what is there; if an install is needed, acquire_locked downloads the package, has it
 * verified and unpacked, and deletes it. The lock is held throughout, so commands that share the
 * folder take turns. A folder that cannot be written is a special case: the run goes on without a
 * lock if an updater is already present. Exceptions on the way end as an error line and a result
 * code.
 */
#include "uploader/cli/updater_acquisition.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include "common/config/deployment_settings.hpp"
#include "common/core/constants.hpp"
#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "common/util/text.hpp"
#include "common/util/utf8_path.hpp"
#include "platform/file_lock.hpp"
#include "uploader/config/uploader_local_json_config.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/core/deployment_links.hpp"
#include "uploader/core/uploader_execution_context.hpp"
#include "uploader/util/updater/updater_install.hpp"
#include "uploader/util/updater/updater_signature.hpp"

namespace zepra::uploader::cli {
namespace {

namespace fs = std::filesystem;

// The statuses after which acquire_locked tries again. Any other status outside 200 to 299, such
// as 404, ends the download at once.
constexpr std::array<long, 6> RESUMABLE_STATUSES = {408, 429, 500, 502, 503, 504};

// The errors that take_install_lock reads as a folder that cannot be written, as opposed to a lock
// that is merely busy.
bool read_only_failure(const std::error_code& code) {
  return code == std::errc::read_only_file_system || code == std::errc::permission_denied ||
         code == std::errc::operation_not_permitted;
}

// Tells only that the executable exists, not that it is complete; check_installed_updater decides
// that. A path that cannot be examined counts as absent.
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
  // Runs during stack unwinding too, so it uses the overload that reports through an error code
  // and does not throw for a failed removal.
  ~PackageCleanup() {
    std::error_code ignored;
    if (armed_) fs::remove(package_, ignored);
  }
  // Removes the package now; the failure text, or empty.
  std::string remove() {
    // Disarmed before the attempt, so a removal that fails is reported once by the caller and not
    // tried again by the destructor.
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

// The caller must hold the install lock, because the package and the updater folder have fixed
// names that two commands would otherwise write at the same time.
UploaderResult acquire_locked(common::ZEPRAEnv env, const UpdaterAcquisition& acquisition,
                              const std::string& signing_key, common::log::Logger& logger) {
  const fs::path package = acquisition.directory / UPDATER_PACKAGE_NAME;
  const std::string url = acquisition.download_origin(env) + std::string(UPDATER_PACKAGE_URL_PATH);
  const std::uint64_t max_bytes = acquisition.max_package_bytes.value_or(
      common::deployment_settings().updater_max_package_bytes);
  // Created before the first download, so that every way out from here on, exceptions included,
  // also removes a partly written package.
  PackageCleanup cleanup(package);
  bool downloaded = false;
  // If the limit were 3, three 503 answers would log "retrying..." twice and "aborting download."
  // once, then give the retry-count result below. A 404 on the first attempt returns straight away
  // with the cannot-retry result.
  for (int attempt = 1; attempt <= UPDATER_DOWNLOAD_ATTEMPTS && !downloaded; ++attempt) {
    logger.info("Downloading ZEPRA Updater... (" + std::to_string(attempt) + "/" +
                std::to_string(UPDATER_DOWNLOAD_ATTEMPTS) + ")");
    long status = 0;
    try {
      // Only a returned status can lead to another attempt. An exception leaves the loop and is
      // turned into a result by download_updater_if_not_exist.
      status = acquisition.download(url, package, max_bytes);
    } catch (const common::Error& error) {
      // The package passed its bound: the transfer ended there, and a later
      // attempt would fetch the same package. The failure names the setting.
      if (error.kind() != "ContentTooLarge") throw;
      // The kind stays the same and only the text grows, so code that looks at the kind still sees
      // ContentTooLarge.
      throw common::ForwardedError(
          std::string(error.kind()),
          std::string(error.what()) + " (the deployment settings' updater_max_package_bytes)");
    }
    if (status >= 200 && status <= 299) {
      downloaded = true;
      break;
    }
    const bool resumable = std::find(RESUMABLE_STATUSES.begin(), RESUMABLE_STATUSES.end(),
                                     status) != RESUMABLE_STATUSES.end();
    // Affects only the wording of the log line; the loop condition itself ends the attempts.
    const bool again = resumable && attempt < UPDATER_DOWNLOAD_ATTEMPTS;
    logger.warning("Failed to download ZEPRA Updater; HTTP status code " + std::to_string(status) +
                   ", " + (again ? "retrying..." : "aborting download."));
    if (!resumable) return UploaderResult::CLI_BOOTSTRAPPER_DOWNLOAD_UPDATER_CANNOT_RETRY_REQUEST;
  }
  if (!downloaded) return UploaderResult::CLI_BOOTSTRAPPER_DOWNLOAD_UPDATER_RETRY_COUNT_EXCEEDED;

  logger.info("Extracting ZEPRA Updater...");
  // Caught here and not left to the caller, whose handler would report a failed download instead
  // of a failed extraction.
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
    // The extraction failure decides the result, even when the package could not be removed
    // either.
    return UploaderResult::CLI_BOOTSTRAPPER_EXTRACT_UPDATER_FAILED;
  }

  logger.info("Removing compressed package...");
  // Here a package that cannot be removed does decide the result, although the updater is already
  // unpacked.
  if (const std::string problem = cleanup.remove(); !problem.empty()) {
    logger.error("Failed to remove ZEPRA Updater package: " + problem);
    return UploaderResult::CLI_BOOTSTRAPPER_REMOVING_UPDATER_PACKAGE_FAILED;
  }
  logger.info("Successfully setup ZEPRA Updater.");
  return UploaderResult::OK;
}

}  // namespace

// The signing key and the size limit are not set here; when they are absent, the deployment
// settings supply them later.
UpdaterAcquisition default_updater_acquisition(UpdaterFetch fetch) {
  UpdaterAcquisition acquisition{
      .directory = common::SCRIPT_DIRECTORY(),
      .download_origin = [](common::ZEPRAEnv env) { return CDN_HOST_MAP().at(env); },
      .download = std::move(fetch.download),
      .extract = std::move(fetch.extract)};
  // Without a local configuration the lock timeout keeps the default of UpdaterAcquisition.
  if (const auto config = core::UploaderExecutionContext::local_config()) {
    acquisition.lock_timeout = config->updater_lock_wait();
  }
  return acquisition;
}

// Has three outcomes: the lock, no lock with `read_only` filled in, or an exception. A caller that
// passes no `read_only` gets an exception for a folder that cannot be written as well.
std::optional<platform::FileLock> take_install_lock(const fs::path& file,
                                                    std::chrono::milliseconds timeout,
                                                    common::log::Logger& logger,
                                                    std::optional<std::system_error>* read_only) {
  try {
    return platform::FileLock::acquire(file, timeout, [&] {
      logger.info("Waiting for " + common::path_to_utf8(file) +
                  ": another ZEPRA Uploader CLI of this folder holds it...");
    });
  } catch (const std::system_error& error) {
    if (read_only && read_only_failure(error.code())) {
      read_only->emplace(error);
      return std::nullopt;
    }
    // The timeout gets a message that names the file and the wait in whole seconds, rounded down:
    // 1500 ms reads as "1 s".
    if (error.code() == std::errc::timed_out) {
      throw common::OSError("Gave up waiting for " + common::path_to_utf8(file) + " after " +
                            std::to_string(timeout.count() / 1000) +
                            " s: another process holds it");
    }
    throw;
  }
}

UploaderResult download_updater_if_not_exist(common::ZEPRAEnv env,
                                             const UpdaterAcquisition& acquisition) {
  auto& logger = common::log::get_logger(UPLOADER_LOGGER_NAME);
  try {
    // The presence check waits for the lock: while another command unpacks,
    // the executable may already exist half written.
    std::optional<std::system_error> read_only;
    // Kept until the function returns, so the check, the clean-up and the install all happen under
    // the same lock.
    std::optional<platform::FileLock> lock =
        take_install_lock(acquisition.directory / UPDATER_PACKAGE_LOCK_NAME,
                          acquisition.lock_timeout, logger, &read_only);
    // No lock file in a read-only folder: nobody can unpack there either.
    const bool present = updater_present(acquisition.directory);
    // Throws the original lock error, so the log line gives the real cause.
    if (read_only && !present) throw *read_only;
    // Only under the lock: without it, the pieces found could belong to an install that another
    // command is still running.
    if (lock) {
      // An install killed part-way may have left its pieces; none is ever used.
      const auto removed = updater::remove_install_leftovers(
          acquisition.directory, acquisition.directory / UPDATER_PACKAGE_NAME);
      if (!removed.empty()) {
        logger.info("Removed what an interrupted install left: " + common::join(removed, ", "));
      }
    }
    std::string signing_key;
    // Fetched before the two cases part, since both the check of a present updater and the install
    // of a new one need the key.
    try {
      signing_key = acquisition.signing_public_key ? *acquisition.signing_public_key
                                                   : updater::deployment_signing_public_key();
    } catch (...) {
      // The stage that needed the key says why it could not go on.
      logger.error(std::string(present ? "Failed to check ZEPRA Updater: "
                                       : "Failed to download ZEPRA Updater: ") +
                   common::describe_current_exception());
      return UploaderResult::CLI_BOOTSTRAPPER_DOWNLOAD_UPDATER_FAILED;
    }
    if (present) {
      // An empty text means that the installed updater passed.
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
    // The lock is certain to be held here: without one, an absent updater has thrown above and a
    // present one has returned.
    return acquire_locked(env, acquisition, signing_key, logger);
  } catch (...) {
    logger.error("Failed to download ZEPRA Updater: " + common::describe_current_exception());
    return UploaderResult::CLI_BOOTSTRAPPER_DOWNLOAD_UPDATER_FAILED;
  }
}

}  // namespace zepra::uploader::cli
