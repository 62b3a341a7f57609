#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/data/masked_str.hpp"

namespace zepra::uploader {

// The state of a build upload on the platform; each member's text is its name.
enum class UploadStatus { SUCCESS, FAIL, STOPPED, IN_PROGRESS };

std::string_view to_string(UploadStatus status) noexcept;
// The member whose text is exactly `text`, or absent.
std::optional<UploadStatus> upload_status_from_text(std::string_view text) noexcept;

// The answer of the launch call: the group's upload access key (sent again in
// the register call) and what the service says about the group.
struct LaunchUploadData {
  common::MaskedStr access_key;
  std::string protocol;
  std::string group_id;

  // "LaunchUploadData(access_key=********, protocol='...', group_id='...')".
  std::string to_log_text() const;
  friend bool operator==(const LaunchUploadData&, const LaunchUploadData&) = default;
};

// Where a build goes in the remote object storage (S3 protocol), and with which
// credentials. Every field is a secret and shows as "********".
struct RemoteStorageS3Info {
  common::MaskedStr bucket_name;
  common::MaskedStr access_key;
  common::MaskedStr secret_key;
  common::MaskedStr region_name;

  std::string to_log_text() const;
  friend bool operator==(const RemoteStorageS3Info&, const RemoteStorageS3Info&) = default;
};

// Whether `build_id` is a build id as the platform hands them out: 1 to 128 of
// A-Z, a-z, 0-9, "-" and "_". A build id comes from the platform's answers
// and goes into request paths and object keys, so nothing else is taken.
bool is_valid_build_id(std::string_view build_id) noexcept;

// The answer of the register call: the new build and its storage.
struct RegisterUploadData {
  std::string build_id;
  std::int64_t build_version = 0;
  RemoteStorageS3Info s3_info;
  // The game's last build that finished with SUCCESS, whose objects a delta
  // upload copies, as the platform named it (checked before use); absent
  // when the answer names none.
  std::optional<std::string> previous_build_id;

  std::string to_log_text() const;
  friend bool operator==(const RegisterUploadData&, const RegisterUploadData&) = default;
};

// The answer of the continue-check: an unfinished build, and its storage when
// the service sent the details.
struct ContinueUploadData {
  std::string build_id;
  UploadStatus upload_status = UploadStatus::IN_PROGRESS;
  std::optional<std::int64_t> build_version;
  std::optional<RemoteStorageS3Info> s3_info;
  // As for RegisterUploadData, from the answer's "detail".
  std::optional<std::string> previous_build_id;

  std::string to_log_text() const;
  friend bool operator==(const ContinueUploadData&, const ContinueUploadData&) = default;
};

}  // namespace zepra::uploader
