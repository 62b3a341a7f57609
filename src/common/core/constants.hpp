#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zepra::common {

inline constexpr std::string_view PRODUCT_GROUP_NAME = "PyTrellon";
inline constexpr std::string_view PRODUCT_GROUP_NAME_LOWER = "pytrellon";
inline constexpr std::string_view TOP_LEVEL_NAMESPACE = "pytrellon";
inline constexpr std::string_view PACKAGE_NAME = "pytrellon-common";

// The logger name tree.
inline constexpr std::string_view ROOT_LOGGER_NAME = "PyTrellon";
inline constexpr std::string_view COMMON_LOGGER_NAME = "PyTrellon.Common";
inline constexpr std::string_view CORE_LOGGER_NAME = "PyTrellon.Common.Core";
inline constexpr std::string_view CONFIG_LOGGER_NAME = "PyTrellon.Common.Config";
inline constexpr std::string_view LOG_LOGGER_NAME = "PyTrellon.Common.Log";
inline constexpr std::string_view UTIL_LOGGER_NAME = "PyTrellon.Common.Util";

// The six loggers of the shared library, in set-up order.
inline constexpr std::array<std::string_view, 6> ALL_COMMON_LOGGER_NAMES = {
    ROOT_LOGGER_NAME, COMMON_LOGGER_NAME, CORE_LOGGER_NAME,
    CONFIG_LOGGER_NAME, LOG_LOGGER_NAME, UTIL_LOGGER_NAME};

// Process facts, each fixed the first time it is asked for.
//
// Records the process's command line. The program's `main` calls it first; a
// process that never calls it (a test runner, say) has no arguments.
void init_process_args(int argc, const char* const* argv);

// The directory of the running executable (absolute, links resolved).
const std::filesystem::path& SCRIPT_DIRECTORY();

// False for a development run. A run is a development run when the
// environment variable ZEPRA_DEV_RUN is "1" at the first call; otherwise the
// process is the installed executable.
bool IS_CURRENT_PROCESS_EXECUTABLE();

// The command-line arguments without the program path.
const std::vector<std::string>& CURRENT_PROCESS_ARGS();

// The executable's path followed by CURRENT_PROCESS_ARGS: the command line that
// starts this program again with the same arguments.
const std::vector<std::string>& CURRENT_PROCESS_EXECUTE_COMMANDS();

}  // namespace zepra::common
