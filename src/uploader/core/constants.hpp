#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/data/zepra_env.hpp"

namespace zepra::uploader {

inline constexpr std::string_view APP_NAME = "ZEPRAUploader";
inline constexpr std::string_view UPLOADER_SERVICE_CODE = "65102";
inline constexpr std::string_view UPLOADER_CLI_SERVICE_CODE = "65104";
inline constexpr std::string_view CONSOLE_HANDLERS_KEY = "console_handlers";
inline constexpr std::string_view CLI_CONSOLE_LOG_FORMAT =
    "%(asctime)s [%(levelname)s] %(message)s";
inline constexpr int DEFAULT_API_MAX_RETRY_COUNT = 3;
inline constexpr std::string_view GIT_BRANCH_TO_GET_VERSION = "develop";
inline constexpr std::string_view ENV_VAR_RESTART_DUE_TO_UPDATE =
    "QUILLON_UPLOADER_RESTART_DUE_TO_UPDATE";
inline constexpr std::string_view DEFAULT_LANGUAGE_CODE = "ko";
inline constexpr std::string_view DEFAULT_NATION_CODE = "KR";
inline constexpr int DEFAULT_RESUME_COUNT = 3;

inline constexpr std::string_view UPLOADER_LOGGER_NAME = "PyTrellon.Uploader";
inline constexpr std::string_view UPLOADER_INIT_ERROR_LOGGER_NAME = "PyTrellon.Uploader.init_error";

// The uploader's splitter line: 45 "=", the last line of every start-up report.
inline constexpr std::string_view SPLITTER_LINE = "=============================================";

// The uploader's resource folder, fixed at the first call: "resource" beside the
// installed executable; in a development run "depends/resource" under the
// parent of the executable's directory. Nothing in this system reads it.
const std::filesystem::path& RESOURCE_DIR();

// The log file name of this process: its start time (local) as
// "%Y-%m-%d_%H-%M-%S" with ".log" behind, fixed at the first call.
const std::string& LOG_FILE_NAME_FORMAT();

// The three uploader programs; the text names the program and, with the
// environment postfix, its data directory.
enum class UploaderAppType { GUI, CLI_BOOTSTRAPPER, CLI_CORE };

std::string_view to_string(UploaderAppType type) noexcept;
// Accepts exactly "ZEPRAUploader", "ZEPRAUploaderCLI" and "ZEPRAUploaderCLICore".
std::optional<UploaderAppType> app_type_from_string(std::string_view text) noexcept;

// Postfix of the data directory per environment ("" for LIVE, "KOVA9" for SANDBOX).
std::string_view ENV_POSTFIX_MAP(common::ZEPRAEnv env) noexcept;
// APP_NAME followed by the postfix.
std::string ENV_INSTALL_NAME_MAP(common::ZEPRAEnv env);

}  // namespace zepra::uploader
