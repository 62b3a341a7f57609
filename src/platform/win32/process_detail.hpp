#pragma once

// Shared by the Windows implementations of process.hpp and executable_image.hpp.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace zepra::platform::win32_detail {

// Runs `argv` like `run_process`. With `application` given, that file is the
// program started (CreateProcessW's application name), not a search for `argv[0]`.
ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options,
                  const std::filesystem::path* application);

}  // namespace zepra::platform::win32_detail
