#include "common/config/local_config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/core/constants.hpp"
#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "common/util/text.hpp"
#include "common/util/utf8_path.hpp"
#include "platform/private_files.hpp"

namespace zepra::common {
namespace {

// Both kinds are thrown and caught within the load and save helpers below, so they shape the
// logged text and do not reach callers.
ZEPRA_DEFINE_ERROR_KIND(UnicodeDecodeError, ValueError);
ZEPRA_DEFINE_ERROR_KIND(LookupError, Error);

log::Logger& config_logger() { return log::get_logger(CONFIG_LOGGER_NAME); }

// Ignores ASCII case, so "UTF-8" and "Utf8" pass while "utf_8" throws. Call it inside a try block,
// as both helpers do.
void require_utf8_encoding(std::string_view encoding) {
  if (!iequals_ascii(encoding, "utf-8") && !iequals_ascii(encoding, "utf8")) {
    throw LookupError("unsupported encoding: " + std::string(encoding));
  }
}

std::string os_error_text(const std::filesystem::path& path, int error) {
  return std::string(error ? std::strerror(error) : "cannot open file") + ": '" +
         path_to_utf8(path) + "'";
}

}  // namespace

std::pair<bool, std::optional<std::string>> AbstractLocalConfig::_load_data(
    const std::filesystem::path& path, std::string_view encoding) {
  try {
    require_utf8_encoding(encoding);
    // Cleared because a stream need not set errno when opening fails; an old value would otherwise
    // be logged as the cause. Zero then selects the "cannot open file" text.
    errno = 0;
    // Binary mode keeps the bytes unchanged for the UTF-8 check.
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) {
      const int error = errno;
      if (error == ENOENT) throw FileNotFoundError(os_error_text(path, error));
      throw OSError(os_error_text(path, error));
    }
    std::ostringstream buffer;
    // An empty file sets the fail bit on buffer, not on in, so it passes the check below and loads
    // as empty text.
    buffer << in.rdbuf();
    if (in.bad()) throw OSError(os_error_text(path, errno));
    const std::string bytes = std::move(buffer).str();
    // Runs before line breaks are normalized, so the reported position counts file bytes: in
    // "a\r\n" followed by a bad byte, that byte is at 3.
    if (const auto bad = invalid_utf8_offset(bytes); bad != std::string_view::npos) {
      throw UnicodeDecodeError("'utf-8' codec can't decode byte at position " +
                               std::to_string(bad) + ": invalid UTF-8");
    }
    return {true, normalize_line_breaks(bytes)};
  } catch (...) {
    config_logger().error("Failed to load data from '" + path_to_utf8(path) +
                          "': " + describe_current_exception());
    return {false, std::nullopt};
  }
}

bool AbstractLocalConfig::_save_data(const std::filesystem::path& path, std::string_view text,
                                     std::string_view encoding) {
  try {
    require_utf8_encoding(encoding);
    // Written whole or not at all, as a private file; "\n" becomes the
    // platform's line break, as in a text stream.
    try {
      platform::replace_private_file(path, text, true);
    } catch (const std::system_error& error) {
      throw OSError(error.code().message() + ": '" + path_to_utf8(path) + "'");
    }
    return true;
  } catch (...) {
    config_logger().error("Failed to save data to '" + path_to_utf8(path) +
                          "': " + describe_current_exception());
    return false;
  }
}

bool LocalJSONConfig::load_data(const std::filesystem::path& path) {
  auto [ok, text] = _load_data(path);
  if (!ok || !text) return false;
  Json parsed;
  try {
    // The JSON reader would skip a byte-order mark; a settings file must not have one.
    if (text->starts_with("\xEF\xBB\xBF")) {
      throw ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
    }
    // Parsed into a local, so a failure leaves the earlier data and path in place.
    parsed = Json::parse(*text);
  } catch (...) {
    config_logger().error("Failed to parse JSON data: " + describe_current_exception());
    return false;
  }
  set_data(std::move(parsed));
  last_loaded_path_ = path;
  return true;
}

bool LocalJSONConfig::save_data(const std::optional<std::filesystem::path>& path) {
  const std::optional<std::filesystem::path>& target = path ? path : last_loaded_path_;
  if (!target) {
    config_logger().error("No path to save data.");
    return false;
  }
  std::string text;
  // The text is complete before the target is opened and truncated, so a value that cannot be
  // serialized leaves the existing file as it was.
  try {
    // A never-loaded holder saves as null, the JSON form of "no data".
    text = (data() ? *data() : Json()).dump(4, ' ', false);
  } catch (...) {
    config_logger().error("Failed to save JSON data: " + describe_current_exception());
    return false;
  }
  return _save_data(*target, text);
}

}  // namespace zepra::common
