#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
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
    ROOT_LOGGER_NAME,   COMMON_LOGGER_NAME, CORE_LOGGER_NAME,
    CONFIG_LOGGER_NAME, LOG_LOGGER_NAME,    UTIL_LOGGER_NAME};

// Worker timing constants, exported for worker code.
inline constexpr std::chrono::duration<double> DEFAULT_WORKER_STATE_TIMEOUT{1.0 / 60.0};
inline constexpr double DEFAULT_TIMEOUT_ERROR_RANGE = 0.05;

// The shared library's splitter line, process-wide: 100 "=" until
// `set_splitter_line_length` replaces it. Safe to call from any thread.
std::string SPLITTER_LINE();

// Replaces the splitter line with `character` repeated `length` times (empty
// for `length` 0). `character` is one UTF-8 character.
void set_splitter_line_length(std::string_view character, std::size_t length);

// Processor architectures; a member's text is its name.
enum class Architecture { X86, X64 };

std::string_view to_string(Architecture architecture) noexcept;
// Accepts exactly "X86" and "X64".
std::optional<Architecture> architecture_from_string(std::string_view text) noexcept;

// Process facts, each fixed the first time it is asked for.
//
// Records the process's command line from the arguments of `main` (on Windows
// taken from the wide command line, so that they are UTF-8). The program's
// `main` calls it first; later calls change nothing, and a process that never
// calls it (a test runner, say) has no arguments.
void init_process_args(int argc, const char* const* argv);

// The directory of the running executable (absolute, links resolved).
const std::filesystem::path& SCRIPT_DIRECTORY();

// False for a development run. A run is a development run when the
// environment variable ZEPRA_DEV_RUN is "1" at the first call; otherwise the
// process is the installed executable.
bool IS_CURRENT_PROCESS_EXECUTABLE();

// The command-line arguments without the program path. A development run
// starts the built program itself (there is no interpreter and no script in
// front of the arguments), so both kinds of run give the same list.
const std::vector<std::string>& CURRENT_PROCESS_ARGS();

// The executable's path followed by CURRENT_PROCESS_ARGS: the command line that
// starts this program again with the same arguments.
const std::vector<std::string>& CURRENT_PROCESS_EXECUTE_COMMANDS();

}  // namespace zepra::common
