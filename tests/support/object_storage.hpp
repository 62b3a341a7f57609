#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/background_process.hpp"
#include "support/temp_dir.hpp"
#include "uploader/util/storage/s3_client.hpp"

namespace zepra::test {

// The bucket and the credentials of a test's storage. Empty keys and region
// stand for the gateway's user and region; an empty bucket for a new bucket of
// a name no other test uses.
struct ObjectStorageAccount {
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string bucket;
};

// A server certificate and the authority that signed it.
struct ObjectStorageTls {
  std::filesystem::path cert;
  std::filesystem::path key;
  std::filesystem::path ca;
};

// A running S3 gateway, as its info file describes it.
struct ObjectStorageGatewayInfo {
  std::string endpoint;  // "https://127.0.0.1:<port>"
  ObjectStorageTls tls;  // what it serves with
  std::string access_key;
  std::string secret_key;
  std::string region;
};

// Reads the info file that src/apps/stand_in/object_storage/ceph_storage.py
// writes; throws std::runtime_error naming the file and what is wrong.
ObjectStorageGatewayInfo read_gateway_info(const std::filesystem::path& file);

// How a one-node Ceph cluster with its S3 gateway is started.
struct ObjectStorageGatewayOptions {
  // "memstore" (objects in memory; the tests) or "bluestore" (a sparse file;
  // benchmarks that store several GiB).
  std::string store = "memstore";
  int size_gib = 0;  // 0: the script's default for the store
  // The smallest part but the last that the gateway joins: S3 takes 5 MiB,
  // the tests' gateway smaller parts too, so that tests send many small parts.
  std::uint64_t min_part_size = 4 * 1024;
  // When set, a watcher stops the cluster once this process ends, killed too.
  std::optional<int> stop_with_pid;
};

// Starts a throw-away cluster in `root` (its certificates, signed by a new
// test authority, in root/tls, the cluster in root/cluster) and leaves it
// running; gives its info file, root/gateway.json. Throws std::runtime_error
// with the script's reason.
std::filesystem::path start_object_storage_gateway(const std::filesystem::path& root,
                                                   const ObjectStorageGatewayOptions& options);
// Stops exactly the daemons that the start in `root` started and removes
// `root`. Throws std::runtime_error with the script's reason.
void stop_object_storage_gateway(const std::filesystem::path& root);

// A gateway of this process, started by the constructor in a scratch folder
// and stopped by the destructor (and by its watcher when the process dies).
class ObjectStorageGateway {
 public:
  explicit ObjectStorageGateway(const ObjectStorageGatewayOptions& options = {});
  ~ObjectStorageGateway();
  ObjectStorageGateway(const ObjectStorageGateway&) = delete;
  ObjectStorageGateway& operator=(const ObjectStorageGateway&) = delete;

  const ObjectStorageGatewayInfo& info() const noexcept { return info_; }

  // Makes the cluster full, as one whose disks ran full is (its full ratio
  // set below what it holds): from then on every write waits for room and the
  // gateway answers none. Returns once the cluster says so; throws
  // std::runtime_error when it does not within a minute.
  void make_full();

 private:
  platform::ProcessResult ceph(std::vector<std::string> args) const;
  void set_full_ratios(bool full) const;

  std::filesystem::path root_;
  bool full_ = false;
  ObjectStorageGatewayInfo info_;
};

// The gateway that the tests of one ctest run share: the one named by the
// info file in $ZEPRA_TEST_STORAGE_INFO, else the one that the ctest fixture
// started (its info file in the build tree, when that gateway answers), else
// one started on first use for this process alone and stopped when it ends
// (a test program run by hand).
const ObjectStorageGatewayInfo& shared_object_storage_gateway();

// The gateway's user and region with a bucket name that no other test uses
// (the bucket is created by the LocalObjectStorage that takes the account).
ObjectStorageAccount new_storage_account();

// How a test reaches the gateway: through the loopback proxy of
// storage_proxy.py, which logs every request and applies a fault script, or
// directly (throughput benchmarks).
enum class StorageRoute { THROUGH_PROXY, DIRECT };

// A test's own bucket on the shared S3 gateway (Ceph's radosgw, which checks
// every request's Signature V4 itself), reached through a proxy of its own
// unless `route` says DIRECT. The constructor creates the bucket and starts
// the proxy, which serves with `tls` (default: the process's shared test
// certificates, which the fake platform serves with too);
// it throws std::runtime_error naming what failed. The destructor stops the
// proxy; the bucket stays until the gateway is stopped.
class LocalObjectStorage {
 public:
  // `upstream_timeout` is how long the proxy waits for the gateway's answer
  // before it answers 504 itself.
  explicit LocalObjectStorage(ObjectStorageAccount account = {},
                              std::optional<ObjectStorageTls> tls = std::nullopt,
                              StorageRoute route = StorageRoute::THROUGH_PROXY,
                              const ObjectStorageGatewayInfo* gateway = nullptr,
                              double upstream_timeout = 600);
  ~LocalObjectStorage();
  LocalObjectStorage(const LocalObjectStorage&) = delete;
  LocalObjectStorage& operator=(const LocalObjectStorage&) = delete;

  // Where clients store: the proxy, or the gateway when DIRECT.
  std::string endpoint() const;
  const std::string& gateway_endpoint() const noexcept { return gateway_.endpoint; }
  const ObjectStorageAccount& account() const noexcept { return account_; }
  // The authority of the certificate that endpoint() serves with.
  const std::filesystem::path& ca_file() const noexcept { return ca_file_; }
  // A file with the account as JSON ({"access_key", "secret_key", "region",
  // "bucket"}), readable by the owner only.
  const std::filesystem::path& credentials_file() const noexcept { return credentials_file_; }

  // Where and as whom to store; `secret_key` replaces the account's secret.
  uploader::storage::StorageLocation location(const std::string& secret_key = {}) const;

  // Every request the proxy answered so far, in order: {"method", "path"
  // (decoded, "/<bucket>/<key>"), "query", "status" (0: no answer),
  // "received" and "sent" (body bytes from and to the client)[, "error" (the
  // S3 code), "fault"]}. Empty when DIRECT.
  std::vector<nlohmann::json> requests() const;

  // Replaces the proxy's fault script (the rules of storage_proxy.py: a list
  // of {"method", "path", "query", "faults"}); an empty list removes every
  // fault. Throws std::logic_error when DIRECT.
  void set_faults(const nlohmann::json& rules) const;

  // The objects as boto3 sees them (directly at the gateway), downloaded:
  // key -> {"size", "md5"}.
  nlohmann::json objects_by_boto3() const;
  // The unfinished multipart uploads under `prefix` as boto3 lists them:
  // [{"key", "upload_id"}].
  nlohmann::json unfinished_uploads_by_boto3(const std::string& prefix = {}) const;
  // Whether the bucket holds exactly the files below `directory` (keys
  // relative, "/" separators, after `prefix`), byte for byte, besides the keys
  // `extra`, as boto3 sees it; `problems` receives the differences.
  bool holds_exactly(const std::filesystem::path& directory, const std::string& prefix,
                     const std::vector<std::string>& extra, std::string* problems) const;

 private:
  ObjectStorageGatewayInfo gateway_;
  ObjectStorageAccount account_;
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::filesystem::path credentials_file_;
  std::unique_ptr<BackgroundProcess> proxy_;
  int proxy_port_ = 0;
};

// A program of src/apps/stand_in/object_storage/ (the cluster script, the
// proxy, the boto3 checker).
std::filesystem::path object_storage_script(const std::string& name);

}  // namespace zepra::test
