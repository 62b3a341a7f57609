/*
 * Starts the shared library once per process, checking its compiled-in version before any logging
 * is set up. The check splits dotted versions into numbers and compares them part by part, which
 * yields a refusal, a warning or nothing.
 */
#include "common/core/library_start.hpp"

#include <charconv>
#include <cstdio>
#include <mutex>
#include <vector>

#include "common/core/constants.hpp"
#include "common/log/logger_setup.hpp"
#include "common/log/stack_trace.hpp"

namespace zepra::common {
namespace {

// Turns "1.2.10" into 1, 2, 10. Empty parts, as in "1..2" or "1.", throw, and so does a number too
// large for the type.
std::vector<unsigned long long> release_parts(std::string_view version) {
  std::vector<unsigned long long> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = version.find('.', start);
    // For the last part dot is npos, and substr cuts the oversized length to the end of the text.
    const std::string_view part = version.substr(start, dot - start);
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops quietly at the first non-digit, so the end check is what rejects "2rc1".
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) {
      throw ValueError("Invalid version: '" + std::string(version) + "'");
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

std::optional<std::string> installed_library_version() {
#if defined(ZEPRA_LIBRARY_VERSION)
  return std::string(ZEPRA_LIBRARY_VERSION);
#else
  return std::nullopt;
#endif
}

int compare_release_versions(std::string_view a, std::string_view b) {
  auto pa = release_parts(a);
  auto pb = release_parts(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  // Zero padding makes "1.2" equal "1.2.0". Parts compare as numbers, so "1.10" ranks above "1.9".
  pa.resize(n, 0);
  pb.resize(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return 0;
}

std::optional<std::string> check_version_deprecation(const std::optional<std::string>& version,
                                                     std::string_view warning_threshold,
                                                     std::string_view error_threshold) {
  if (!version) return std::nullopt;
  const std::string prefix = std::string(PACKAGE_NAME) + " Version " + *version;
  // Tested before the warning, so a version at or below both thresholds is refused, not merely
  // warned about.
  if (compare_release_versions(*version, error_threshold) <= 0) {
    throw DeprecationError(prefix + " is no longer supported.");
  }
  if (compare_release_versions(*version, warning_threshold) <= 0) {
    return prefix + " is deprecated.";
  }
  return std::nullopt;
}

void start_library() {
  static std::once_flag once;
  // An exception leaves the flag unset, which is what lets a later call try again. Nothing called
  // in this block may call start_library, since re-entering the same flag would deadlock.
  std::call_once(once, [] {
    if (auto warning = check_version_deprecation(installed_library_version())) {
      std::fprintf(stderr, "DeprecationWarning: %s\n", warning->c_str());
    }
    log::install_stack_capturer();
    // The error log's name carries the time at which logging started.
    (void)log::DEFAULT_ERROR_LOG_FILE_PATH();
    log::detail::setup_common_loggers_unstarted({.propagate = true});
  });
}

}  // namespace zepra::common
