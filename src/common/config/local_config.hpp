#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/util/json_value.hpp"

namespace zepra::common {

inline constexpr std::string_view DEFAULT_CONFIG_ENCODING = "utf-8";

// A holder of parsed settings data, which may be any JSON value; absent until
// something is loaded.
class AbstractConfig {
 public:
  virtual ~AbstractConfig() = default;

 protected:
  const std::optional<Json>& data() const noexcept { return data_; }
  void set_data(std::optional<Json> data) { data_ = std::move(data); }

 private:
  std::optional<Json> data_;
};

// A settings holder backed by a local text file. Failures are logged at ERROR
// on "PyTrellon.Common.Config" and reported as false.
class AbstractLocalConfig : public AbstractConfig {
 protected:
  // The whole text of `path` (any line-break convention turned into "\n"), or
  // false and absent after "Failed to load data from '<path>': <error>" (missing
  // file, no permission, bytes invalid in `encoding`). Only UTF-8 is supported.
  static std::pair<bool, std::optional<std::string>> _load_data(
      const std::filesystem::path& path, std::string_view encoding = DEFAULT_CONFIG_ENCODING);

  // Creates or truncates `path` and writes `text` ("\n" becomes the platform's
  // line break); the directory is not created. False after "Failed to save data
  // to '<path>': <error>".
  static bool _save_data(const std::filesystem::path& path, std::string_view text,
                         std::string_view encoding = DEFAULT_CONFIG_ENCODING);
};

// A JSON settings file that remembers the path of its last successful load.
class LocalJSONConfig : public AbstractLocalConfig {
 public:
  // Reads and parses `path`; on success replaces the data and remembers the
  // path. A parse failure (a leading byte-order mark included) logs "Failed to
  // parse JSON data: <error>" and changes nothing.
  virtual bool load_data(const std::filesystem::path& path);

  // Writes the data to `path`, or to the last loaded path when none is given
  // ("No path to save data." and false when there is none): four-space
  // indentation, one member per line, ": " after keys, non-ASCII characters as
  // themselves, empty containers "{}" and "[]", no line break at the end.
  // Saving to a given path does not change the last loaded path.
  virtual bool save_data(const std::optional<std::filesystem::path>& path = std::nullopt);

  const std::optional<std::filesystem::path>& last_loaded_path() const noexcept {
    return last_loaded_path_;
  }

 private:
  std::optional<std::filesystem::path> last_loaded_path_;
};

}  // namespace zepra::common
