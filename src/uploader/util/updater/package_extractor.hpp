#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/util/error.hpp"

namespace zepra::uploader::updater {

using common::OSError;

// An archive that cannot be read or unpacked.
ZEPRA_DEFINE_ERROR_KIND(ArchiveError, OSError);

// Caps that stop a hostile package from filling the disk, all far above any
// real updater package (a few executables and libraries, which deflate to
// between a half and a quarter of their size, and resources).
struct ExtractLimits {
  // Sum of the uncompressed sizes of all entries, declared or written.
  std::uint64_t max_total_bytes = std::uint64_t{2} << 30;
  // Number of entries, skipped ones included.
  std::uint64_t max_entries = 200'000;
  // The bytes written may run ahead of the bytes read from the archive by this
  // factor, plus `expansion_allowance`; a ZIP bomb (deflate reaches about
  // 1000:1) is stopped within its first megabytes.
  std::uint64_t max_expansion_ratio = 100;
  std::uint64_t expansion_allowance = std::uint64_t{8} << 20;
};

struct ExtractReport {
  // Files and folders written.
  std::uint64_t extracted = 0;
  // Entry names that were skipped as unsafe (absolute, drive or UNC prefix,
  // "..", links, special files), in archive order.
  std::vector<std::string> skipped;
};

// The entry name as a path below the destination, or empty when the entry
// must be skipped: absolute names, a drive or UNC prefix, a ":" anywhere, and
// any ".." part are refused. Both "/" and "\" separate parts, on every
// platform; empty and "." parts are dropped.
std::filesystem::path safe_entry_path(const std::string& name);

// Unpacks the ZIP archive `archive` into `destination` (which must exist):
// folders are created as needed and existing files of the same name are
// replaced. Only plain files and folders whose names pass `safe_entry_path`
// are written; nothing is written through an existing symbolic link. Files
// get mode 0755 when the archive marks them executable, 0644 otherwise.
//
// Fails with ArchiveError when the file is no readable ZIP archive, an entry
// cannot be written (a full disk included), or a cap of `limits` is exceeded;
// what was written up to then stays (`install_updater_package` unpacks into a
// staging folder for that reason).
ExtractReport extract_zip_package(const std::filesystem::path& archive,
                                  const std::filesystem::path& destination,
                                  const ExtractLimits& limits = {});

// An unpacking step with the contract of `extract_zip_package`, for callers
// that take it from elsewhere: the command loads libarchive only to unpack.
using PackageExtractor = std::function<ExtractReport(const std::filesystem::path& archive,
                                                     const std::filesystem::path& destination,
                                                     const ExtractLimits& limits)>;

}  // namespace zepra::uploader::updater
