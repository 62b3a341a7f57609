#include "uploader/config/uploader_local_json_config.hpp"

#include <algorithm>
#include <cmath>

#include "common/core/constants.hpp"
#include "common/util/path_helper.hpp"
#include "common/util/utf8_path.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/core/log_formats.hpp"

namespace zepra::uploader {
namespace {

using common::Json;

// Cuts at each dot, so "log.log_dir" gives "log" and "log_dir". For the last part `dot` is npos,
// and substr clamps the oversized count to the end of the text. The parts are views into
// `key_path`, which must outlive them. An empty path still gives one empty part, so the result is
// never empty.
std::vector<std::string_view> split_key_path(std::string_view key_path) {
  std::vector<std::string_view> keys;
  std::size_t start = 0;
  while (true) {
    const auto dot = key_path.find('.', start);
    keys.push_back(key_path.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return keys;
}

// Accepts a number with an integral value; a text, a boolean or an absent value gives no code.
std::optional<UploaderResult> result_code_of(const std::optional<Json>& value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer()) {
    // Unsigned values are compared with INT64_MAX before the cast, since a larger one would turn
    // negative and could be taken for another code.
    return value->is_number_unsigned()
               ? (value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                      ? std::nullopt
                      : uploader_result_from_int(
                            static_cast<long long>(value->get<std::uint64_t>())))
               : uploader_result_from_int(value->get<std::int64_t>());
  }
  // 1903.0 equals the code 1903.
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // The 1e15 bound keeps the cast within range and within the whole numbers a double holds
    // exactly. 1903.5 fails the floor test and gives no code.
    if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) < 1e15) {
      return uploader_result_from_int(static_cast<long long>(number));
    }
  }
  return std::nullopt;
}

// Walks to the parent of the last key, creating objects on the way. operator[] adds a missing
// member as null, which the loop then replaces with an object; an existing object is kept, so
// "log.log_level" and "log.to_stdout" end up in the same "log" object. A non-object in the middle
// of the path is overwritten.
void set_at_key_path(Json& root, const std::string& key_path, Json value) {
  const auto keys = split_key_path(key_path);
  Json* node = &root;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    Json& child = (*node)[std::string(keys[i])];
    if (!child.is_object()) child = Json::object();
    node = &child;
  }
  (*node)[std::string(keys.back())] = std::move(value);
}

}  // namespace

UploaderLocalJSONConfig::UploaderLocalJSONConfig(std::filesystem::path root_dir)
    : root_dir_(std::move(root_dir)) {
  reset_to_defaults();
}

void UploaderLocalJSONConfig::reset_to_defaults() {
  log_level_ = "INFO";
  log_formats_ = DEFAULT_LOG_FORMATS();
  log_to_stdout_ = false;
  log_propagate_ = false;
  updater_skip_update_uploader_ = false;
  updater_skip_update_self_ = false;
  updater_cli_mode_ = true;
  updater_target_version_.reset();
  updater_theme_type_.reset();
  updater_lock_timeout_ = DEFAULT_UPDATER_LOCK_TIMEOUT_SECONDS;
  db_pool_size_ = 5;
  db_timeout_ = 10.0;
  api_max_retry_count_ = DEFAULT_API_MAX_RETRY_COUNT;
  upload_ = UploadSettings{};
  test_manual_error_code_raw_.reset();
  test_manual_error_code_.reset();
  log_dir_ = common::get_absolute_path_with_root(std::filesystem::path("log"), root_dir_);
  updater_path_ = common::get_absolute_path_with_root(
      std::filesystem::path("ZEPRAUpdater") / "ZEPRAUpdater.exe", common::SCRIPT_DIRECTORY());
  updater_config_path_.reset();
  updater_target_path_when_script_mode_.reset();
  db_path_ = common::get_absolute_path_with_root(std::filesystem::path(".uploaderdata"), root_dir_);
}

// Absent covers an empty path, a missing member and an explicit null, so a null in the document
// leaves the default in place. Other falsy values at the last key, such as false, 0 or an empty
// text, are returned as real settings. The result is a copy, independent of the document.
std::optional<Json> UploaderLocalJSONConfig::_get_value_from_data(std::string_view key_path) const {
  if (key_path.empty()) return std::nullopt;
  static const Json empty_object = Json::object();
  const Json* current = data() && !data()->is_null() ? &*data() : &empty_object;
  if (current->is_object() && current->empty()) current = &empty_object;
  const auto keys = split_key_path(key_path);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!current->is_object()) return std::nullopt;
    const auto it = current->find(keys[i]);
    const Json* member = it != current->end() ? &*it : nullptr;
    if (i + 1 == keys.size()) {
      if (!member || member->is_null()) return std::nullopt;
      return *member;
    }
    // A missing or falsy parent counts as an empty object, so the next key is simply not found. A
    // truthy parent that is no object, as in {"log": 5}, ends the search at the top of the next
    // round.
    current = member && common::json_truthy(*member) ? member : &empty_object;
  }
  return std::nullopt;
}

bool UploaderLocalJSONConfig::load_data(const std::filesystem::path& path) {
  if (!LocalJSONConfig::load_data(path)) set_data(Json::object());
  loaded_keys_.clear();

  const auto plain = [&](std::string_view key_path, auto apply) {
    if (auto value = _get_value_from_data(key_path)) {
      apply(std::move(*value));
      loaded_keys_.emplace_back(key_path);
    }
  };
  reset_to_defaults();
  plain("log.log_level", [&](Json v) { log_level_ = std::move(v); });
  plain("log.log_formats", [&](Json v) { log_formats_ = std::move(v); });
  plain("log.to_stdout", [&](Json v) { log_to_stdout_ = std::move(v); });
  plain("log.propagate", [&](Json v) { log_propagate_ = std::move(v); });
  plain("updater.skip_update.uploader",
        [&](Json v) { updater_skip_update_uploader_ = std::move(v); });
  plain("updater.skip_update.self", [&](Json v) { updater_skip_update_self_ = std::move(v); });
  plain("updater.updater_cli_mode", [&](Json v) { updater_cli_mode_ = std::move(v); });
  plain("updater.target_version", [&](Json v) { updater_target_version_ = std::move(v); });
  plain("updater.theme_type", [&](Json v) { updater_theme_type_ = std::move(v); });
  plain("updater.lock_timeout", [&](Json v) { updater_lock_timeout_ = std::move(v); });
  plain("db.pool_size", [&](Json v) { db_pool_size_ = std::move(v); });
  plain("db.timeout", [&](Json v) { db_timeout_ = std::move(v); });
  plain("api.max_retry_count", [&](Json v) { api_max_retry_count_ = std::move(v); });
  plain("test.manual_error_code", [&](Json v) { test_manual_error_code_raw_ = std::move(v); });
  test_manual_error_code_ = result_code_of(test_manual_error_code_raw_);
  const auto bounded = [&](std::string_view key_path, std::uint64_t low, std::uint64_t high,
                           std::uint64_t& setting) {
    plain(key_path, [&](const Json& v) {
      if (v.is_number_unsigned()) setting = std::clamp(v.get<std::uint64_t>(), low, high);
    });
  };
  constexpr std::uint64_t MiB = 1024 * 1024;
  bounded("upload.part_size", 64 * 1024, 512 * MiB, upload_.part_size);
  bounded("upload.multipart_threshold", upload_.part_size, 5 * 1024 * MiB,
          upload_.multipart_threshold);
  std::uint64_t concurrency = static_cast<std::uint64_t>(upload_.concurrency);
  bounded("upload.concurrency", 1, 64, concurrency);
  upload_.concurrency = static_cast<int>(concurrency);
  const auto bounded_seconds = [&](std::string_view key_path, std::uint64_t high, long& setting) {
    std::uint64_t seconds = static_cast<std::uint64_t>(setting);
    bounded(key_path, 1, high, seconds);
    setting = static_cast<long>(seconds);
  };
  bounded_seconds("upload.connect_timeout_seconds", 300, upload_.connect_timeout_seconds);
  bounded_seconds("upload.stall_timeout_seconds", 3600, upload_.stall_timeout_seconds);
  plain("upload.delta",
        [&](const Json& v) { upload_.delta = !(v.is_boolean() && !v.get<bool>()); });

  const auto path_setting = [&](std::string_view key_path, const std::filesystem::path& base,
                                auto apply) {
    if (auto value = _get_value_from_data(key_path)) {
      apply(common::get_absolute_path_with_root(*value, base));
      loaded_keys_.emplace_back(key_path);
    }
  };
  path_setting("log.log_dir", root_dir_, [&](std::filesystem::path p) { log_dir_ = std::move(p); });
  path_setting("updater.path", common::SCRIPT_DIRECTORY(),
               [&](std::filesystem::path p) { updater_path_ = std::move(p); });
  path_setting("updater.config_path", root_dir_,
               [&](std::filesystem::path p) { updater_config_path_ = std::move(p); });
  path_setting("updater.target_path_when_script_mode", root_dir_, [&](std::filesystem::path p) {
    updater_target_path_when_script_mode_ = std::move(p);
  });
  path_setting("db.path", root_dir_, [&](std::filesystem::path p) { db_path_ = std::move(p); });
  return true;
}

std::chrono::milliseconds UploaderLocalJSONConfig::updater_lock_wait() const noexcept {
  // Whole or fractional seconds from 0 up to a day; anything else waits the default.
  if (updater_lock_timeout_.is_number()) {
    const double seconds = updater_lock_timeout_.get<double>();
    if (std::isfinite(seconds) && seconds >= 0 && seconds <= 86400) {
      return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }
  }
  return std::chrono::seconds(DEFAULT_UPDATER_LOCK_TIMEOUT_SECONDS);
}

bool UploaderLocalJSONConfig::save_data(const std::optional<std::filesystem::path>&) {
  return true;
}

Json UploaderLocalJSONConfig::current_value(const std::string& key_path) const {
  const auto path_text = [](const std::filesystem::path& p) {
    return Json(common::path_to_utf8(p));
  };
  const auto optional_path = [&](const std::optional<std::filesystem::path>& p) {
    return p ? path_text(*p) : Json();
  };
  if (key_path == "log.log_level") return log_level_;
  if (key_path == "log.log_formats") return log_formats_;
  if (key_path == "log.to_stdout") return log_to_stdout_;
  if (key_path == "log.propagate") return log_propagate_;
  if (key_path == "updater.skip_update.uploader") return updater_skip_update_uploader_;
  if (key_path == "updater.skip_update.self") return updater_skip_update_self_;
  if (key_path == "updater.updater_cli_mode") return updater_cli_mode_;
  if (key_path == "updater.target_version") return updater_target_version_.value_or(Json());
  if (key_path == "updater.theme_type") return updater_theme_type_.value_or(Json());
  if (key_path == "updater.lock_timeout") return updater_lock_timeout_;
  if (key_path == "db.pool_size") return db_pool_size_;
  if (key_path == "db.timeout") return db_timeout_;
  if (key_path == "api.max_retry_count") return api_max_retry_count_;
  if (key_path == "upload.part_size") return upload_.part_size;
  if (key_path == "upload.multipart_threshold") return upload_.multipart_threshold;
  if (key_path == "upload.concurrency") return upload_.concurrency;
  if (key_path == "upload.connect_timeout_seconds") return upload_.connect_timeout_seconds;
  if (key_path == "upload.stall_timeout_seconds") return upload_.stall_timeout_seconds;
  if (key_path == "upload.delta") return upload_.delta;
  if (key_path == "test.manual_error_code") {
    return test_manual_error_code_ ? Json(to_int(*test_manual_error_code_)) : Json();
  }
  if (key_path == "log.log_dir") return path_text(log_dir_);
  if (key_path == "updater.path") return path_text(updater_path_);
  if (key_path == "updater.config_path") return optional_path(updater_config_path_);
  if (key_path == "updater.target_path_when_script_mode") {
    return optional_path(updater_target_path_when_script_mode_);
  }
  if (key_path == "db.path") return path_text(db_path_);
  return Json();
}

// Settings left at their defaults don't appear, because only the recorded keys are visited.
Json UploaderLocalJSONConfig::get_whats_loaded_json() const {
  Json out = Json::object();
  for (const std::string& key_path : loaded_keys_)
    set_at_key_path(out, key_path, current_value(key_path));
  return out;
}

}  // namespace zepra::uploader
