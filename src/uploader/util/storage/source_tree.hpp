#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/util/error.hpp"

namespace zepra::uploader::storage {

// One file of a build, as found when the source directory was read.
struct SourceFile {
  // The path relative to the source directory, UTF-8, "/" between the parts:
  // the file's name in the storage.
  std::string key;
  std::filesystem::path path;
  std::uint64_t size = 0;
  // Last modification, in the file system's clock ticks.
  std::int64_t modified = 0;
};

// Bounds of a source directory.
struct SourceLimits {
  std::size_t max_files = 1'000'000;
  std::size_t max_depth = 128;
};

// The regular files below `root`, sorted by key. A symbolic link to a file
// inside `root` counts as that file under the link's name; links that lead
// outside `root`, links to folders, and anything that is neither a file nor
// a folder are left out. Throws OSError naming the path that cannot
// be read, and ValueError when a bound is exceeded or a name is not valid
// text.
std::vector<SourceFile> read_source_tree(const std::filesystem::path& root,
                                         const SourceLimits& limits = {});

// The file's size and modification now, to see whether it changed since it
// was read. Throws OSError.
SourceFile restat(const SourceFile& file);

}  // namespace zepra::uploader::storage
