#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "common/data/zepra_env.hpp"
#include "common/log/logger.hpp"
#include "platform/file_lock.hpp"
#include "uploader/cli/updater_fetch.hpp"
#include "uploader/core/uploader_result.hpp"
#include "uploader/util/updater/package_extractor.hpp"

namespace zepra::uploader::cli {

// Where the updater lives, relative to the command's own directory.
inline constexpr std::string_view UPDATER_DIRECTORY_NAME = "ZEPRAUpdater";
inline constexpr std::string_view UPDATER_EXECUTABLE_NAME = "ZEPRAUpdater.exe";
inline constexpr std::string_view UPDATER_PACKAGE_NAME = "ZEPRAUpdater.zip";
// The lock file that keeps two commands in one directory from fetching the
// package at the same time; it stays in place after use.
inline constexpr std::string_view UPDATER_PACKAGE_LOCK_NAME = "ZEPRAUpdater.zip.lock";
// The lock file that keeps two commands in one directory from running the
// updater at the same time (both would install into the same engine folder).
inline constexpr std::string_view UPDATER_RUN_LOCK_NAME = "ZEPRAUpdater.run.lock";
// The package's path under the download origin.
inline constexpr std::string_view UPDATER_PACKAGE_URL_PATH = "/tools/UploadTool/ZEPRAUpdater.zip";
inline constexpr int UPDATER_DOWNLOAD_ATTEMPTS = 3;

// What the acquisition works on; the command uses `default_updater_acquisition`.
struct UpdaterAcquisition {
  // The directory that receives ZEPRAUpdater/ and the package.
  std::filesystem::path directory;
  // The environment's download origin, e.g. "https://cdn.example".
  std::function<std::string(common::ZEPRAEnv)> download_origin;
  UpdaterDownloader download;
  updater::ExtractLimits limits;
  // The key that the updater's signature must verify under (PEM or Base64 raw
  // Ed25519); absent: the deployment settings' updater signing key.
  std::optional<std::string> signing_public_key;
  UpdaterExtractor extract;
  // Bytes of the package at most; its download ends once it passes them.
  // Absent: the deployment settings' `updater_max_package_bytes`.
  std::optional<std::uint64_t> max_package_bytes;
  // How long to wait for another command that holds the package lock.
  std::chrono::milliseconds lock_timeout{std::chrono::seconds(600)};
};

// The command's own: its executable's directory, the deployment's download
// origins, the download and unpack steps of `fetch`, and the lock wait of the
// loaded settings (`updater.lock_timeout`).
UpdaterAcquisition default_updater_acquisition(UpdaterFetch fetch);

// Makes sure that ZEPRAUpdater/ZEPRAUpdater.exe exists in the directory and
// passes its signature check: when it is missing or fails the check, downloads
// the package (at most three attempts, again only after a resumable status;
// one larger than its bound ends the download with 1901)
// and installs it all or nothing (`updater::install_updater_package`). The
// package is deleted on every path. Holds the package lock from the check
// until the end, so that a second command in the same directory waits and then
// finds the updater present (in a directory where no lock file can be made, a
// present updater is taken as it is). Logs to the uploader logger, every
// failure with its reason; returns OK or one of the 1901 to 1905 results;
// never throws.
UploaderResult download_updater_if_not_exist(common::ZEPRAEnv env,
                                             const UpdaterAcquisition& acquisition);

// Takes the lock file `file` that keeps two commands of one install folder
// apart, waiting at most `timeout`; an INFO line on `logger` says when it has
// to wait. With `read_only` given, a folder where no lock file can be made
// (read-only, or not the user's) gives absent and the error in `read_only`.
// Fails with OSError "Gave up waiting for <file> after <n> s: another
// process holds it" when the time is up, else with the std::system_error of
// the lock.
std::optional<platform::FileLock> take_install_lock(
    const std::filesystem::path& file, std::chrono::milliseconds timeout,
    common::log::Logger& logger, std::optional<std::system_error>* read_only = nullptr);

}  // namespace zepra::uploader::cli
