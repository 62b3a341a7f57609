#pragma once

#include <filesystem>

#include "common/util/json_value.hpp"

namespace zepra::common {

// `path` made absolute against `root` when it is relative (an absolute path
// ignores `root`), then normalized with links resolved; the path need not exist.
std::filesystem::path get_absolute_path_with_root(const std::filesystem::path& path,
                                                  const std::filesystem::path& root);

// The same for a path read from a settings file: a text is a path; any other
// kind of value throws TypeError "Invalid path type: str or Path is expected
// but <type> is given.".
std::filesystem::path get_absolute_path_with_root(const Json& path,
                                                  const std::filesystem::path& root);

}  // namespace zepra::common
