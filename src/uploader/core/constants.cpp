/*
 * Turns program types and environments into the texts that name the uploader's programs, folders
 * and log file. The functions that return references compute their value at the first call and
 * share it afterwards; the name mappings are stateless switches, and the install name is put
 * together from one of them.
 */
#include "uploader/core/constants.hpp"

#include "common/core/constants.hpp"
#include "common/util/utc_clock.hpp"

namespace zepra::uploader {

const std::filesystem::path& RESOURCE_DIR() {
  static const std::filesystem::path directory =
      common::IS_CURRENT_PROCESS_EXECUTABLE()
          ? common::SCRIPT_DIRECTORY() / "resource"
          : common::SCRIPT_DIRECTORY().parent_path() / "depends" / "resource";
  return directory;
}

const std::string& LOG_FILE_NAME_FORMAT() {
  // Computed once even when several threads call first, so the ordinary log and the start-up error
  // log of a process get the same file name.
  static const std::string name = common::local_file_time_stamp() + ".log";
  return name;
}

std::string_view to_string(UploaderAppType type) noexcept {
  switch (type) {
    case UploaderAppType::GUI:
      return "ZEPRAUploader";
    case UploaderAppType::CLI_BOOTSTRAPPER:
      return "ZEPRAUploaderCLI";
    case UploaderAppType::CLI_CORE:
      return "ZEPRAUploaderCLICore";
  }
  return "ZEPRAUploader";
}

std::optional<UploaderAppType> app_type_from_string(std::string_view text) noexcept {
  for (auto type :
       {UploaderAppType::GUI, UploaderAppType::CLI_BOOTSTRAPPER, UploaderAppType::CLI_CORE}) {
    // Comparing with to_string keeps the spellings in one place.
    if (to_string(type) == text) return type;
  }
  return std::nullopt;
}

std::string_view ENV_POSTFIX_MAP(common::ZEPRAEnv env) noexcept {
  using common::ZEPRAEnv;
  switch (env) {
    case ZEPRAEnv::DEV:
      return "DEV";
    case ZEPRAEnv::DEV2:
      return "DEV2";
    case ZEPRAEnv::QA:
      return "QA";
    case ZEPRAEnv::QA2:
      return "QA2";
    case ZEPRAEnv::SANDBOX:
      return "KOVA9";
    case ZEPRAEnv::LIVE:
      return "";
  }
  return "";
}

std::string ENV_INSTALL_NAME_MAP(common::ZEPRAEnv env) {
  return std::string(APP_NAME) + std::string(ENV_POSTFIX_MAP(env));
}

}  // namespace zepra::uploader
