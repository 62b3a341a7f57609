#include "support/object_storage.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/fake_platform/certificates.hpp"

namespace fs = std::filesystem;

namespace zepra::test {

namespace {

// Filled by the build: where scripts/install-s3.sh put s3rver's modules.
fs::path s3rver_modules() { return fs::path(ZEPRA_S3RVER_DIR) / "node_modules"; }

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace

fs::path object_storage_script(const std::string& name) {
  return fs::path(ZEPRA_SOURCE_DIR) / "src" / "apps" / "stand_in" / "object_storage" / name;
}

LocalObjectStorage::LocalObjectStorage(ObjectStorageAccount account,
                                       std::optional<ObjectStorageTls> tls)
    : account_(std::move(account)) {
  if (!fs::exists(s3rver_modules() / "s3rver" / "package.json")) {
    throw std::runtime_error("s3rver is not installed in " + s3rver_modules().string() +
                             ": run scripts/install-s3.sh");
  }
  if (!tls) {
    const TestCertificates& shared = shared_test_certificates();
    tls = ObjectStorageTls{shared.server_cert, shared.server_key, shared.ca_cert};
  }
  ca_file_ = tls->ca;
  credentials_file_ = dir_ / "credentials.json";
  {
    std::ofstream out(credentials_file_);
    out << nlohmann::json{{"access_key", account_.access_key},
                          {"secret_key", account_.secret_key},
                          {"region", account_.region},
                          {"bucket", account_.bucket}}
               .dump();
  }
  const fs::path port_file = dir_ / "port";
  process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
      "/usr/bin/python3", object_storage_script("object_storage.py").string(), "--s3rver-modules",
      s3rver_modules().string(), "--data-dir", (dir_ / "data").string(), "--cert",
      tls->cert.string(), "--key", tls->key.string(), "--ca", tls->ca.string(), "--credentials",
      credentials_file_.string(), "--port-file", port_file.string(), "--request-log",
      (dir_ / "requests.log").string()});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(port_file)) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the local object storage did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  port_ = std::stoi(read_file(port_file));
}

LocalObjectStorage::~LocalObjectStorage() = default;

std::string LocalObjectStorage::endpoint() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

uploader::storage::StorageLocation LocalObjectStorage::location(
    const std::string& secret_key) const {
  uploader::storage::StorageLocation location;
  location.endpoint = endpoint();
  location.bucket_name = common::MaskedStr(account_.bucket);
  location.access_key = common::MaskedStr(account_.access_key);
  location.secret_key = common::MaskedStr(secret_key.empty() ? account_.secret_key : secret_key);
  location.region_name = common::MaskedStr(account_.region);
  location.ca_bundle = ca_file_;
  location.stall_timeout_seconds = 30;
  return location;
}

std::vector<nlohmann::json> LocalObjectStorage::requests() const {
  std::vector<nlohmann::json> lines;
  std::ifstream in(dir_ / "requests.log");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

nlohmann::json LocalObjectStorage::objects_by_boto3() const {
  std::string problems;
  const fs::path out = dir_ / "boto3.json";
  const std::string command = "/usr/bin/python3 " +
                              quoted(object_storage_script("check_objects.py")) + " --endpoint " +
                              endpoint() + " --ca " + quoted(ca_file_) + " --credentials " +
                              quoted(credentials_file_) + " > " + quoted(out);
  if (std::system(command.c_str()) != 0) throw std::runtime_error("the boto3 listing failed");
  return nlohmann::json::parse(read_file(out));
}

bool LocalObjectStorage::holds_exactly(const fs::path& directory, const std::string& prefix,
                                       const std::vector<std::string>& extra,
                                       std::string* problems) const {
  const fs::path out = dir_ / "boto3.json";
  const fs::path err = dir_ / "boto3.err";
  std::string command = "/usr/bin/python3 " + quoted(object_storage_script("check_objects.py")) +
                        " --endpoint " + endpoint() + " --ca " + quoted(ca_file_) +
                        " --credentials " + quoted(credentials_file_) + " --compare " +
                        quoted(directory) + " --prefix '" + prefix + "'";
  for (const auto& key : extra) command += " --exclude '" + key + "'";
  command += " > " + quoted(out) + " 2> " + quoted(err);
  const int code = std::system(command.c_str());
  if (problems) *problems = read_file(err);
  return code == 0;
}

}  // namespace zepra::test
