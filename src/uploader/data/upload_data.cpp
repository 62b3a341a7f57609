/*
 * Converts upload statuses to text and back, checks the form of build ids and renders the upload
 * records for the log. Both status conversions search one shared table, so they can't disagree.
 * The log texts show keys and storage details through their masked values; nested records are
 * rendered by their own `to_log_text`, and absent values appear as None.
 */
#include "uploader/data/upload_data.hpp"

#include <array>
#include <utility>

namespace zepra::uploader {
namespace {

// A new status needs an entry here and a larger array size; without the entry, `to_string` gives
// empty text for it.
constexpr std::array<std::pair<UploadStatus, std::string_view>, 4> kStatusTexts = {{
    {UploadStatus::SUCCESS, "SUCCESS"},
    {UploadStatus::FAIL, "FAIL"},
    {UploadStatus::STOPPED, "STOPPED"},
    {UploadStatus::IN_PROGRESS, "IN_PROGRESS"},
}};

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string optional_number(const std::optional<std::int64_t>& number) {
  return number ? std::to_string(*number) : std::string("None");
}

}  // namespace

std::string_view to_string(UploadStatus status) noexcept {
  for (const auto& [member, text] : kStatusTexts) {
    if (member == status) return text;
  }
  return "";
}

// The match is exact, including case: "FAIL" is found, "fail" gives no value.
std::optional<UploadStatus> upload_status_from_text(std::string_view text) noexcept {
  for (const auto& [member, member_text] : kStatusTexts) {
    if (member_text == text) return member;
  }
  return std::nullopt;
}

// Accepts 1 to 128 ASCII letters, digits, "-" and "_". The explicit ranges don't depend on the
// locale: "build_01-A" passes, "a/b" and "a.b" don't.
bool is_valid_build_id(std::string_view build_id) noexcept {
  if (build_id.empty() || build_id.size() > 128) return false;
  for (const char c : build_id) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::string LaunchUploadData::to_log_text() const {
  return "LaunchUploadData(access_key=" + access_key.masked_value() +
         ", protocol=" + quoted(protocol) + ", group_id=" + quoted(group_id) + ")";
}

std::string RemoteStorageS3Info::to_log_text() const {
  return "RemoteStorageS3Info(bucket_name=" + bucket_name.masked_value() +
         ", access_key=" + access_key.masked_value() + ", secret_key=" + secret_key.masked_value() +
         ", region_name=" + region_name.masked_value() + ")";
}

std::string RegisterUploadData::to_log_text() const {
  return "RegisterUploadData(build_id=" + quoted(build_id) +
         ", build_version=" + std::to_string(build_version) + ", s3_info=" + s3_info.to_log_text() +
         ")";
}

// The status is written without quotes, and a missing version or storage record is written as
// None.
std::string ContinueUploadData::to_log_text() const {
  return "ContinueUploadData(build_id=" + quoted(build_id) +
         ", upload_status=" + std::string(to_string(upload_status)) +
         ", build_version=" + optional_number(build_version) +
         ", s3_info=" + (s3_info ? s3_info->to_log_text() : std::string("None")) + ")";
}

}  // namespace zepra::uploader
