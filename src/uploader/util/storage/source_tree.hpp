#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/error.hpp"
#include "platform/read_only_file.hpp"

namespace zepra::uploader::storage {

// One file of a build, as found when the source directory was read.
struct SourceFile {
  // The path relative to the source directory, UTF-8, "/" between the parts:
  // the file's name in the storage.
  std::string key;
  // The file that is read: the entry itself, or for a link to a file inside
  // the source directory the link's target (a path without links).
  std::filesystem::path path;
  std::uint64_t size = 0;
  // Last modification, in the system's units (platform::FileFacts).
  std::int64_t modified = 0;
  // Which file it was and its last change of status, so that a file put in
  // its place later is told apart.
  platform::FileIdentity identity;
  std::int64_t changed = 0;
};

// Bounds of a source directory.
struct SourceLimits {
  std::size_t max_files = 1'000'000;
  std::size_t max_depth = 128;
  // Longest key in bytes: S3 takes keys of 1024 bytes, and the key has the
  // build's prefix ("<build id>/", at most 129 bytes) in front.
  std::size_t max_key_bytes = 1024 - 129;
  // Largest file: S3's largest object, 5 TiB.
  std::uint64_t max_file_bytes = 5ull << 40;
};

// A file of the build that is no longer the file the source directory held
// when it was read: a link, another file or no regular file now stands in
// its place.
using common::OSError;
ZEPRA_DEFINE_ERROR_KIND(SourceFileReplaced, OSError);

// Why `name` (one part of a path) cannot be the name of a file or folder of a
// build, or absent when it can: every reader of the keys must be able to hold
// it as a name, Windows too, and it must not be able to forge console output.
// Refused are C0 control characters, DEL, the backslash, the characters
// < > : " | ? *, names that end in a dot or a space, and the names of Windows
// devices (CON, PRN, AUX, NUL, COM0-9, LPT0-9 and their superscript forms,
// CONIN$, CONOUT$), in any letter case and with any extension ("nul.txt").
std::optional<std::string> refused_name_reason(std::string_view name);

// The regular files below `root`, sorted by key. A symbolic link to a file
// inside `root` counts as that file under the link's name; links that lead
// outside `root`, links to folders, and anything that is neither a file nor
// a folder are left out. Throws OSError naming the path that cannot
// be read, and ValueError when a bound is exceeded or a name is refused
// (not valid UTF-8, or `refused_name_reason`); such a message shows the name
// with `common::escape_control_characters`.
std::vector<SourceFile> read_source_tree(const std::filesystem::path& root,
                                         const SourceLimits& limits = {});

// The file opened for reading its bytes, which must be the file that the
// source directory held: opened without following a link, it must be the
// same file (`identity`) as when it was read, else SourceFileReplaced naming
// the key; of the same size and modification time, else OSError ("changed
// while it was uploaded"); and of the same last change of status, else
// SourceFileReplaced (a file made in its place that got the freed number,
// with the times set to the old ones). Other failures to open are OSError
// naming the path. Read and hash a file's bytes through this handle only.
std::shared_ptr<const platform::ReadOnlyFile> open_source_file(const SourceFile& file);

// Throws OSError when the open file's size or modification time is no longer
// the one the source directory held: it changed while it was uploaded.
void check_unchanged(const SourceFile& file, const platform::ReadOnlyFile& opened);

}  // namespace zepra::uploader::storage
