#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "uploader/util/updater/package_extractor.hpp"

namespace zepra::uploader::updater {

// The folder that a package is unpacked into before it replaces the updater
// folder; it lies beside the updater folder, on the same file system.
inline constexpr std::string_view UPDATER_STAGING_DIRECTORY_NAME = "ZEPRAUpdater.staging";
// Where a present updater folder is moved while the new one takes its place.
inline constexpr std::string_view UPDATER_REPLACED_DIRECTORY_NAME = "ZEPRAUpdater.replaced";

struct UpdaterInstallReport {
  // Entries skipped as unsafe, and top-level entries other than the updater
  // folder (only the updater folder is taken from a package).
  std::vector<std::string> ignored;
};

// Installs the updater package `package` as `directory`/`updater_folder`, all
// or nothing: the package is unpacked into the staging folder, the staged
// `updater_executable` is checked against its detached signature
// (`UPDATER_SIGNATURE_FILE_NAME` beside it) under `public_key`, and only then
// does the staged folder replace the updater folder, by renames within
// `directory`. A folder left behind by an interrupted earlier install is
// removed first. `extract` does the unpacking.
//
// On failure (an archive error, a full disk, a cap of `limits`, a missing or
// wrong signature) the staging folder is removed, the updater folder is as it
// was, and the error is thrown again: ArchiveError, SignatureError,
// FileNotFoundError or OSError.
UpdaterInstallReport install_updater_package(
    const std::filesystem::path& package, const std::filesystem::path& directory,
    std::string_view updater_folder, std::string_view updater_executable,
    std::string_view public_key, const ExtractLimits& limits = {},
    const PackageExtractor& extract = &extract_zip_package);

// Removes what an install that was killed part-way left in `directory`: the
// staging folder, the folder that was moved aside and the package `package`.
// Returns the names removed; what cannot be removed is left for the next run
// (and never taken for an updater).
std::vector<std::string> remove_install_leftovers(const std::filesystem::path& directory,
                                                  const std::filesystem::path& package);

// Checks the updater at `directory`/`updater_folder`/`updater_executable`
// against its detached signature under `public_key`. Returns an empty text
// when it is present and verifies, else the reason ("<kind>: <text>").
std::string check_installed_updater(const std::filesystem::path& directory,
                                    std::string_view updater_folder,
                                    std::string_view updater_executable,
                                    std::string_view public_key);

}  // namespace zepra::uploader::updater
