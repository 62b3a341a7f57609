#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace zepra::platform {

// The fixed part of a version resource, laid out as the Windows VS_FIXEDFILEINFO.
struct VsFixedFileInfo {
  std::uint32_t dwSignature;  // 0xFEEF04BD
  std::uint32_t dwStrucVersion;
  std::uint32_t dwFileVersionMS;
  std::uint32_t dwFileVersionLS;
  std::uint32_t dwProductVersionMS;
  std::uint32_t dwProductVersionLS;
  std::uint32_t dwFileFlagsMask;
  std::uint32_t dwFileFlags;
  std::uint32_t dwFileOS;
  std::uint32_t dwFileType;
  std::uint32_t dwFileSubtype;
  std::uint32_t dwFileDateMS;
  std::uint32_t dwFileDateLS;
};
static_assert(sizeof(VsFixedFileInfo) == 52);

// The version block of an executable, read in the three steps of the Windows
// version functions. On Windows these are GetFileVersionInfoSizeW,
// GetFileVersionInfoW and VerQueryValueW. Elsewhere the block (a VS_VERSIONINFO)
// is taken from a PE file's RT_VERSION resource or from the ELF section
// ".zepra_version" that the build embeds into our own executables.

// The size of the version block of `path`; 0 when the file has none or cannot be read.
std::uint32_t file_version_info_size(const std::filesystem::path& path);

// The version block of `path`, `size` bytes as `file_version_info_size` gave;
// absent on failure.
std::optional<std::vector<std::byte>> file_version_info(const std::filesystem::path& path,
                                                        std::uint32_t size);

// The value of the root block "\" of `block`, which holds the VS_FIXEDFILEINFO;
// absent when the block is malformed. The span may be empty or shorter than the
// structure; the caller checks it.
std::optional<std::span<const std::byte>> query_fixed_file_info(
    const std::vector<std::byte>& block);

}  // namespace zepra::platform
