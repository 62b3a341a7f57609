#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/background_process.hpp"
#include "support/temp_dir.hpp"
#include "uploader/util/storage/s3_client.hpp"

namespace zepra::test {

// The bucket and the credentials that the local storage accepts.
struct ObjectStorageAccount {
  std::string access_key = "AKIDZEPRALOCAL0001";
  std::string secret_key = "local-storage-secret/0001";
  std::string region = "ap-northeast-2";
  std::string bucket = "zepra-builds";
};

// The server certificate of the storage and the authority that signed it.
struct ObjectStorageTls {
  std::filesystem::path cert;
  std::filesystem::path key;
  std::filesystem::path ca;
};

// The real S3 server of the tests: s3rver over HTTPS on 127.0.0.1 behind the
// loopback front that checks every request's Signature V4 with botocore
// (src/apps/stand_in/object_storage/). Started by the constructor, which
// waits until it serves and throws std::runtime_error naming what is missing
// (scripts/install-s3.sh installs s3rver); stopped by the destructor. It
// serves with the tests' shared certificates unless `tls` names others.
class LocalObjectStorage {
 public:
  explicit LocalObjectStorage(ObjectStorageAccount account = {},
                              std::optional<ObjectStorageTls> tls = std::nullopt);
  ~LocalObjectStorage();
  LocalObjectStorage(const LocalObjectStorage&) = delete;
  LocalObjectStorage& operator=(const LocalObjectStorage&) = delete;

  std::string endpoint() const;
  const ObjectStorageAccount& account() const noexcept { return account_; }
  const std::filesystem::path& ca_file() const noexcept { return ca_file_; }
  // A file with the account as JSON ({"access_key", "secret_key", "region", "bucket"}).
  const std::filesystem::path& credentials_file() const noexcept { return credentials_file_; }

  // Where and as whom to store; `secret_key` replaces the account's secret.
  uploader::storage::StorageLocation location(const std::string& secret_key = {}) const;

  // Every request the front answered so far: {"method", "path", "query",
  // "status"[, "error"]}.
  std::vector<nlohmann::json> requests() const;

  // The objects as boto3 sees them, downloaded: key -> {"size", "md5"}.
  nlohmann::json objects_by_boto3() const;
  // Whether the bucket holds exactly the files below `directory` (keys
  // relative, "/" separators, after `prefix`), byte for byte, besides the keys
  // `extra`, as boto3 sees it; `problems` receives the differences.
  bool holds_exactly(const std::filesystem::path& directory, const std::string& prefix,
                     const std::vector<std::string>& extra, std::string* problems) const;

 private:
  ObjectStorageAccount account_;
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::filesystem::path credentials_file_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
};

// The object storage program of the tests and the demo, and its checker.
std::filesystem::path object_storage_script(const std::string& name);

}  // namespace zepra::test
