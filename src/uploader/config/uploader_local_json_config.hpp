#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/local_config.hpp"
#include "uploader/core/uploader_result.hpp"

namespace zepra::uploader {

inline constexpr int DEFAULT_UPDATER_LOCK_TIMEOUT_SECONDS = 600;

// The "upload" section: the upload engine's transfers, sizes in bytes. A
// value that is no whole number of at least 0 takes its default; the others
// are bounded, so that a wrong value cannot exhaust memory.
struct UploadSettings {
  // 65536 to 512 MiB.
  std::uint64_t part_size = 8ull * 1024 * 1024;
  // `part_size` to 5 GiB.
  std::uint64_t multipart_threshold = 16ull * 1024 * 1024;
  // 1 to 64.
  int concurrency = 8;
  // Seconds to connect to the storage (TCP and TLS), 1 to 300.
  long connect_timeout_seconds = 10;
  // Seconds without progress that end a storage exchange, 1 to 3600.
  long stall_timeout_seconds = 60;
  // Delta uploads: files and parts that did not change since the game's last
  // finished build are copied in the storage instead of sent. Only the
  // boolean false turns them off.
  bool delta = true;
};

// The application settings file `config.json`. Every setting has a default; a
// missing, unreadable or invalid file leaves them all at their defaults. Plain
// values are handed out as the file gives them (type and range unchecked);
// the upload section is read into bounded numbers; paths are absolute and
// resolved. The reader never writes the file.
class UploaderLocalJSONConfig : public common::LocalJSONConfig {
 public:
  // Every setting at its default; relative paths are taken from `root_dir`
  // (`updater.path` from SCRIPT_DIRECTORY).
  explicit UploaderLocalJSONConfig(std::filesystem::path root_dir);

  // Loads the settings of `path` and returns true, also when the file cannot be
  // read or parsed (the base reader logs that). Settings the file does not
  // supply return to their defaults. Throws TypeError (from
  // get_absolute_path_with_root) when a path setting is not a text.
  bool load_data(const std::filesystem::path& path) override;

  // Writes nothing; returns true.
  bool save_data(const std::optional<std::filesystem::path>& path = std::nullopt) override;

  const common::Json& log_level() const noexcept { return log_level_; }
  const common::Json& log_formats() const noexcept { return log_formats_; }
  const common::Json& log_to_stdout() const noexcept { return log_to_stdout_; }
  const common::Json& log_propagate() const noexcept { return log_propagate_; }
  const common::Json& updater_skip_update_uploader() const noexcept {
    return updater_skip_update_uploader_;
  }
  const common::Json& updater_skip_update_self() const noexcept {
    return updater_skip_update_self_;
  }
  const common::Json& updater_cli_mode() const noexcept { return updater_cli_mode_; }
  const std::optional<common::Json>& updater_target_version() const noexcept {
    return updater_target_version_;
  }
  const std::optional<common::Json>& updater_theme_type() const noexcept {
    return updater_theme_type_;
  }
  // Seconds that a run waits for the lock of another run in the same install
  // folder (fetching or running the updater) before it gives up.
  const common::Json& updater_lock_timeout() const noexcept { return updater_lock_timeout_; }
  // That wait; the default when the setting is no number from 0 to 86400.
  std::chrono::milliseconds updater_lock_wait() const noexcept;
  const common::Json& db_pool_size() const noexcept { return db_pool_size_; }
  const common::Json& db_timeout() const noexcept { return db_timeout_; }
  const common::Json& api_max_retry_count() const noexcept { return api_max_retry_count_; }
  const UploadSettings& upload() const noexcept { return upload_; }
  std::optional<UploaderResult> test_manual_error_code() const noexcept {
    return test_manual_error_code_;
  }
  const std::filesystem::path& log_dir() const noexcept { return log_dir_; }
  const std::filesystem::path& updater_path() const noexcept { return updater_path_; }
  const std::optional<std::filesystem::path>& updater_config_path() const noexcept {
    return updater_config_path_;
  }
  const std::optional<std::filesystem::path>& updater_target_path_when_script_mode()
      const noexcept {
    return updater_target_path_when_script_mode_;
  }
  const std::filesystem::path& db_path() const noexcept { return db_path_; }

  // The settings the file supplied, nested by key path, in loading order, each
  // with its current value (paths as absolute text, the test code as its
  // number or null). Empty when the file supplied nothing.
  common::Json get_whats_loaded_json() const;

  // The key paths the last load supplied, in loading order ("log.log_level", ...).
  const std::vector<std::string>& loaded_keys() const noexcept { return loaded_keys_; }

 protected:
  // The value at the dotted `key_path` of the loaded document, or absent.
  std::optional<common::Json> _get_value_from_data(std::string_view key_path) const;

 private:
  void reset_to_defaults();
  common::Json current_value(const std::string& key_path) const;

  std::filesystem::path root_dir_;
  std::vector<std::string> loaded_keys_;

  common::Json log_level_;
  common::Json log_formats_;
  common::Json log_to_stdout_;
  common::Json log_propagate_;
  common::Json updater_skip_update_uploader_;
  common::Json updater_skip_update_self_;
  common::Json updater_cli_mode_;
  std::optional<common::Json> updater_target_version_;
  std::optional<common::Json> updater_theme_type_;
  common::Json updater_lock_timeout_;
  common::Json db_pool_size_;
  common::Json db_timeout_;
  common::Json api_max_retry_count_;
  UploadSettings upload_;
  std::optional<common::Json> test_manual_error_code_raw_;
  std::optional<UploaderResult> test_manual_error_code_;
  std::filesystem::path log_dir_;
  std::filesystem::path updater_path_;
  std::optional<std::filesystem::path> updater_config_path_;
  std::optional<std::filesystem::path> updater_target_path_when_script_mode_;
  std::filesystem::path db_path_;
};

}  // namespace zepra::uploader
