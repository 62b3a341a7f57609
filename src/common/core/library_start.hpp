#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/util/error.hpp"

namespace zepra::common {

// The library refuses to run at its installed version.
ZEPRA_DEFINE_ERROR_KIND(DeprecationError, Error);

// Both thresholds of the version deprecation check.
inline constexpr std::string_view DEPRECATION_WARNING_VERSION = "0.0.0";
inline constexpr std::string_view DEPRECATION_ERROR_VERSION = "0.0.0";

// The shared library's installation record: its release version, compiled in by
// the build from the project version. Absent when the build recorded none.
std::optional<std::string> installed_library_version();

// Compares two dotted release numbers ("1.2" equals "1.2.0"); negative, zero or
// positive like strcmp. Throws ValueError for a part that is not a number.
int compare_release_versions(std::string_view a, std::string_view b);

// The version deprecation check. No `version`: nothing to check. At or below
// `error_threshold`: throws DeprecationError "pytrellon-common Version <v> is
// no longer supported.". Else at or below `warning_threshold`: returns the
// warning "pytrellon-common Version <v> is deprecated.". Otherwise absent.
std::optional<std::string> check_version_deprecation(
    const std::optional<std::string>& version,
    std::string_view warning_threshold = DEPRECATION_WARNING_VERSION,
    std::string_view error_threshold = DEPRECATION_ERROR_VERSION);

// Starts the shared library, once per process: the version deprecation check
// (a warning goes to standard error as "DeprecationWarning: <text>"), the stack
// capturer of the log records, then `setup_common_loggers` with propagation on
// and every other setting at its default. Programs call it first in `main`; the
// execution context and `setup_logger` call it too, so that whichever comes
// first starts the library. Idempotent and thread-safe. Throws DeprecationError
// when the check refuses the version; a later call then tries again.
void start_library();

}  // namespace zepra::common
