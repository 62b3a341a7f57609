#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "uploader/util/updater/package_extractor.hpp"

namespace zepra::uploader::cli {

// Streams `url` into `destination` and returns the HTTP status code; throws
// when the request cannot be made or the file cannot be written, and with the
// kind ContentTooLarge (common/util/http_request/http_errors.hpp) once the
// body passes `max_bytes` (the transfer then ends there).
using UpdaterDownloader = std::function<long(
    const std::string& url, const std::filesystem::path& destination, std::uint64_t max_bytes)>;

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
// `updater::extract_zip_package` (target zepra_uploader_fetch).
UpdaterFetch linked_updater_fetch();

// The same steps from the download module at `module_path`
// (uploader/cli/updater_fetch_interface.h), loaded on the first call of
// either step and kept until the process ends. The module's log records go
// to the loggers of their names here, and its failures are thrown with their
// kinds and texts. A module that cannot be loaded, has no table or speaks
// another interface version fails that call with OSError naming the file and
// the cause, after an ERROR line on the uploader logger.
UpdaterFetch module_updater_fetch(std::filesystem::path module_path);

}  // namespace zepra::uploader::cli
