#pragma once

// Shared by the Windows implementations of process.hpp and executable_image.hpp.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace zepra::platform::win32_detail {

// Runs `argv` like `run_process`. With `application` given, that file is the
// program started (CreateProcessW's application name), not a search for `argv[0]`.
// `started`, when given, is called once the child exists, before the wait.
ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options,
                  const std::filesystem::path* application,
                  const std::function<void()>& started = {});

// Told the exit code of every child that ended (interrupt.cpp). A child ended
// by the console's Ctrl+C (STATUS_CONTROL_C_EXIT) while an InterruptGuard
// lives counts as the interrupt: the system runs the guard's handler on a
// thread of its own, which may come only after the child's end has been seen.
void note_child_end(unsigned long exit_code) noexcept;

}  // namespace zepra::platform::win32_detail
