#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zepra::platform {

// The absolute path of the running executable, links resolved. A program
// started from a held copy of its file (`ExecutableImage::run` on POSIX runs a
// sealed in-memory copy) gets the path of that file, which the starter puts in
// the environment variable below.
std::filesystem::path executable_path();

inline constexpr std::string_view HELD_IMAGE_PATH_VARIABLE = "ZEPRA_HELD_IMAGE_PATH";

// The arguments that `main` received, program word first, as UTF-8. On POSIX
// they are `argv` as given. On Windows the narrow `argv` is in the ANSI code
// page, so they come from the process's wide command line instead (split by
// the C runtime's rules); pass only `main`'s own `argc` and `argv`.
std::vector<std::string> main_arguments(int argc, const char* const* argv);

// The value of an environment variable, or absent when it is not set.
// Values are UTF-8 on every platform.
std::optional<std::string> get_env(const std::string& name);

// Removes an environment variable from this process, so that neither later
// reads nor children started afterwards see it. Removing one that is not set
// does nothing.
void unset_env(const std::string& name);

// The operating system's name as the platform reports it ("Linux", "Windows", "Darwin").
std::string os_name();

// The id of this process.
long current_process_id() noexcept;

// Where programs keep state of their user that outlives a run and is shared
// by all their installations: %LOCALAPPDATA% on Windows; $XDG_STATE_HOME,
// else $HOME/.local/state elsewhere. Absent when the environment names none.
std::optional<std::filesystem::path> user_state_directory();

}  // namespace zepra::platform
