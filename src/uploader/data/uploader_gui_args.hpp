#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "uploader/data/uploader_protocol_data.hpp"

namespace zepra::uploader {

// The graphical uploader's arguments: its launch URL as a record, or the
// reason it was refused, and the settings file to use instead of the default.
class UploaderGUIArgs {
 public:
  explicit UploaderGUIArgs(std::optional<UploaderProtocolData> protocol_data,
                           std::optional<std::string> parse_fail_reason = std::nullopt,
                           std::optional<std::filesystem::path> app_config = std::nullopt)
      : protocol_data_(std::move(protocol_data)),
        parse_fail_reason_(std::move(parse_fail_reason)),
        app_config_(std::move(app_config)) {}

  // Parses `url`: the record on success, else no record and the failure's
  // text as the reason.
  static UploaderGUIArgs from_protocol_url(
      std::string_view url, std::optional<std::filesystem::path> app_config = std::nullopt);

  const std::optional<UploaderProtocolData>& protocol_data() const noexcept {
    return protocol_data_;
  }
  const std::optional<std::string>& parse_fail_reason() const noexcept {
    return parse_fail_reason_;
  }
  const std::optional<std::filesystem::path>& app_config() const noexcept { return app_config_; }

 private:
  std::optional<UploaderProtocolData> protocol_data_;
  std::optional<std::string> parse_fail_reason_;
  std::optional<std::filesystem::path> app_config_;
};

}  // namespace zepra::uploader
