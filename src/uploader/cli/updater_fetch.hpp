#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "uploader/util/updater/package_extractor.hpp"

namespace zepra::uploader::cli {

// Streams `url` into `destination` and returns the HTTP status code; throws
// when the request cannot be made or the file cannot be written.
using UpdaterDownloader =
    std::function<long(const std::string& url, const std::filesystem::path& destination)>;

// Unpacks the package `archive` into `destination` within `limits`, as
// `updater::extract_zip_package` does.
using UpdaterExtractor = updater::PackageExtractor;

// The download and unpack steps of the updater acquisition: the only work of
// the command that needs libcurl and libarchive, which a run that finds the
// updater present never does.
struct UpdaterFetch {
  UpdaterDownloader download;
  UpdaterExtractor extract;
};

// The steps linked into the calling program: `common::http_download_file` and
// `updater::extract_zip_package`.
UpdaterFetch linked_updater_fetch();

// The same steps from the download module at `module_path` (a shared library
// built from the same sources), loaded on the first call of either step and
// kept until the process ends. When the module cannot be loaded, that call
// logs the reason at ERROR on the uploader logger and fails with OSError.
UpdaterFetch module_updater_fetch(std::filesystem::path module_path);

// The command's steps: from the download module beside the executable in
// builds that have one (`ZEPRA_UPDATER_FETCH_MODULE_NAME`), linked otherwise.
UpdaterFetch default_updater_fetch();

// The module's one export: a table of the two steps, for the build that made
// the module and the command together.
struct UpdaterFetchFunctions {
  long (*download)(const std::string& url, const std::filesystem::path& destination);
  updater::ExtractReport (*extract)(const std::filesystem::path& archive,
                                    const std::filesystem::path& destination,
                                    const updater::ExtractLimits& limits);
};
inline constexpr const char* UPDATER_FETCH_ENTRY_POINT = "zepra_updater_fetch_functions";

}  // namespace zepra::uploader::cli
