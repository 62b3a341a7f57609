/*
 * Guards an operation by looking for a platform name in a list of allowed ones and throwing
 * OSError when it is absent; the shorter overload supplies the running system's name and hands
 * over to the longer one.
 */
#include "common/util/supported_platform.hpp"

#include <algorithm>

#include "common/util/error.hpp"
#include "common/util/text.hpp"
#include "platform/process_info.hpp"

namespace zepra::common {

void check_supported_platform(std::string_view operation_name,
                              const std::vector<std::string>& platforms,
                              std::string_view current_platform) {
  if (platforms.empty()) return;
  // The comparison is case-sensitive, so "linux" does not satisfy a list that holds "Linux".
  if (std::find(platforms.begin(), platforms.end(), current_platform) != platforms.end()) return;
  throw OSError("'" + std::string(operation_name) + "' only supports " + join(platforms, ", ") +
                " but current platform is " + std::string(current_platform));
}

void check_supported_platform(std::string_view operation_name,
                              const std::vector<std::string>& platforms) {
  // Returning here spares the os_name() call when there is nothing to compare.
  if (platforms.empty()) return;
  check_supported_platform(operation_name, platforms, platform::os_name());
}

}  // namespace zepra::common
