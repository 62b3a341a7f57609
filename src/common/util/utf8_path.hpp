#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zepra::common {

// A path from UTF-8 text. On Windows the narrow constructor of
// std::filesystem::path would read the text in the ANSI code page.
std::filesystem::path path_from_utf8(std::string_view text);

// The UTF-8 text of a path (the form that messages, logs and child command
// lines carry).
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace zepra::common
