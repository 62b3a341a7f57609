#pragma once

// Shared by the POSIX implementations of process.hpp and executable_image.hpp.

#include <string>
#include <vector>

#include "platform/process.hpp"

namespace zepra::platform::posix_detail {

// Runs `argv` like `run_process`. With `exec_fd` at or above zero the program
// started is the file open on that descriptor (fexecve), not `argv[0]`.
ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options, int exec_fd);

[[noreturn]] void throw_errno(int error, const std::string& what);

}  // namespace zepra::platform::posix_detail
