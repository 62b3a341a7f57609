/*
 * Gives tests a real S3 storage: a Ceph cluster with a gateway, run by Python scripts, and on
 * request a proxy in front of it that logs requests and plays faults. start_object_storage_gateway
 * writes an info file that read_gateway_info turns into endpoint, keys and certificates. One
 * gateway is shared by the process, and each LocalObjectStorage creates a bucket in it, so tests
 * stay apart by bucket name. Clients go through endpoint(), while the boto3 checks ask the gateway
 * itself. ObjectStorageGateway owns a cluster of its own, which a test can also make full.
 */
#include "support/object_storage.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/util/http_request/curl_handle.hpp"
#include "platform/process.hpp"
#include "testing/fake_platform/certificates.hpp"

namespace fs = std::filesystem;

namespace zepra::test {

namespace {

constexpr const char* PYTHON = "/usr/bin/python3";
// The SHA-256 of an empty body.
constexpr const char* EMPTY_SHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Runs a helper script to its end and returns its exit code and captured output; judging the code
// is left to the caller. The two proxy variables keep the script's loopback requests away from a
// proxy set on the machine, and both spellings are set because programs differ in which one they
// read.
platform::ProcessResult run_script(const std::vector<std::string>& argv) {
  platform::ProcessOptions options;
  options.capture_output = true;
  options.environment = {{"NO_PROXY", "127.0.0.1,localhost"}, {"no_proxy", "127.0.0.1,localhost"}};
  return platform::run_process(argv, options);
}

// Writes `text` readable by the owner only, staged and renamed.
void write_private(const fs::path& file, const std::string& text) {
  const fs::path staging = file.string() + ".tmp";
  {
    std::ofstream out(staging, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings a full disk or a bad folder to light before the rename, so a cut-off
    // file never replaces a good one.
    if (!out.flush()) throw std::runtime_error("cannot write " + staging.string());
  }
  ::chmod(staging.c_str(), 0600);
  // The rename replaces the old file in one step: a process that opens the file meanwhile reads
  // either the old text or the new one, never a part. It also comes after the chmod, so the final
  // name never has wider rights.
  fs::rename(staging, file);
}

// Whether something accepts connections on 127.0.0.1:`port`.
bool listening(int port) {
  // Only the connection is tried, without TLS or a request, so this tells that some server holds
  // the port, not which one.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

int port_of(const std::string& endpoint) {
  return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

// Keeps the start of an answer for error messages. The limit is checked before appending, so the
// text may pass 64 KiB by one block. Dropped data is still reported as taken, because curl ends a
// transfer with a write error when the count returned is smaller than the block.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() < 64 * 1024) out->append(data, size * count);
  return size * count;
}

// Returning 0 tells curl that the body has ended. Without a read function, curl would read the
// upload from standard input.
std::size_t no_body(char*, std::size_t, std::size_t, void*) { return 0; }

// Creates `bucket` as the gateway's user (a signed PUT of the bucket).
void create_bucket(const ObjectStorageGatewayInfo& gateway, const ObjectStorageAccount& account) {
  using common::detail::set_curl_option;
  // Has to come before the first handle, as curl's global setup must be done by then.
  common::detail::ensure_curl_global_init();
  common::detail::CurlEasy easy;
  CURL* curl = easy.get();
  const std::string url = gateway.endpoint + "/" + account.bucket;
  // The form is provider, provider, region and service: region "us-east-1" gives
  // "aws:amz:us-east-1:s3". The region is part of the signature.
  const std::string sigv4 = "aws:amz:" + account.region + ":s3";
  common::detail::CurlHeaderList headers;
  // S3 expects the hash of the body in a signed request, and the body here is empty.
  headers.append(std::string("x-amz-content-sha256: ") + EMPTY_SHA256);
  std::string answer;
  set_curl_option(curl, CURLOPT_URL, url.c_str());
  set_curl_option(curl, CURLOPT_CAINFO, gateway.tls.ca.c_str());
  // "*" turns proxies off for this transfer, whatever the environment of the test process says;
  // run_script's variables reach only its children.
  set_curl_option(curl, CURLOPT_NOPROXY, "*");
  // Upload mode makes the request a PUT, and the size of 0 announces the empty body.
  set_curl_option(curl, CURLOPT_UPLOAD, 1L);
  set_curl_option(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
  set_curl_option(curl, CURLOPT_READFUNCTION, &no_body);
  set_curl_option(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
  set_curl_option(curl, CURLOPT_USERNAME, account.access_key.c_str());
  set_curl_option(curl, CURLOPT_PASSWORD, account.secret_key.c_str());
  set_curl_option(curl, CURLOPT_HTTPHEADER, headers.get());
  set_curl_option(curl, CURLOPT_WRITEFUNCTION, &collect);
  set_curl_option(curl, CURLOPT_WRITEDATA, &answer);
  set_curl_option(curl, CURLOPT_TIMEOUT, 60L);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error is still CURLE_OK to curl, so the status is checked as well, and the gateway's
  // answer goes into the message.
  if (code != CURLE_OK || status != 200) {
    throw std::runtime_error("cannot create the bucket " + account.bucket + " at " +
                             gateway.endpoint + ": " + curl_easy_strerror(code) + ", HTTP " +
                             std::to_string(status) + " " + answer);
  }
}

// Gives a name such as "zt-4711-0-0000beef". The pid separates test programs running at the same
// time, the counter separates buckets within one process, and the salt covers a pid that comes
// round again while the shared gateway still holds older buckets.
std::string unique_bucket_name() {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  char text[64];
  std::snprintf(text, sizeof text, "zt-%d-%d-%08x", static_cast<int>(::getpid()),
                counter.fetch_add(1), salt);
  return text;
}

// The gateway of a process that found none to share, stopped at its end.
struct SharedGateway {
  // Stays null when the gateway belongs to someone else, so that only a gateway started here is
  // stopped at the end.
  std::unique_ptr<ObjectStorageGateway> own;
  ObjectStorageGatewayInfo info;

  // Looks for a gateway in a fixed order: the info file named by the environment, then the ctest
  // fixture's file, then a new cluster. A file named by the environment is taken without a
  // connection test, so a wrong one shows as an error rather than as a silent start of another
  // cluster.
  SharedGateway() {
    if (const char* file = std::getenv("ZEPRA_TEST_STORAGE_INFO"); file && *file) {
      info = read_gateway_info(file);
      return;
    }
    const fs::path fixture = fs::path(ZEPRA_TEST_STORAGE_DIR) / "gateway.json";
    if (fs::exists(fixture)) {
      ObjectStorageGatewayInfo found = read_gateway_info(fixture);
      // The file outlives a fixture that was killed, so its presence alone does not prove that a
      // gateway is running.
      if (listening(port_of(found.endpoint))) {
        info = std::move(found);
        return;
      }
    }
    ObjectStorageGatewayOptions options;
    // Ties the cluster to this process, because the destructor does not run when the process is
    // killed.
    options.stop_with_pid = static_cast<int>(::getpid());
    own = std::make_unique<ObjectStorageGateway>(options);
    info = own->info();
  }
};

}  // namespace

fs::path object_storage_script(const std::string& name) {
  return fs::path(ZEPRA_SOURCE_DIR) / "src" / "apps" / "stand_in" / "object_storage" / name;
}

// Broken JSON and a missing or mistyped field both end as std::runtime_error naming the file, so
// callers need not know the JSON library.
ObjectStorageGatewayInfo read_gateway_info(const fs::path& file) {
  try {
    const auto json = nlohmann::json::parse(read_file(file));
    ObjectStorageGatewayInfo info;
    info.endpoint = json.at("endpoint").get<std::string>();
    info.tls = {json.at("cert").get<std::string>(), json.at("key").get<std::string>(),
                json.at("ca").get<std::string>()};
    info.access_key = json.at("access_key").get<std::string>();
    info.secret_key = json.at("secret_key").get<std::string>();
    info.region = json.at("region").get<std::string>();
    return info;
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error("unreadable storage gateway info file " + file.string() + ": " +
                             error.what());
  }
}

// Makes the certificates first, as the script takes their paths, then runs the script's start
// command to its end. The cluster goes on running afterwards; the info file returned is the way to
// reach it, and stop_object_storage_gateway with the same root is the way to end it.
fs::path start_object_storage_gateway(const fs::path& root,
                                      const ObjectStorageGatewayOptions& options) {
  fs::create_directories(root);
  const TestCertificates certificates = generate_test_certificates(root / "tls");
  const fs::path info_file = root / "gateway.json";
  // An old description must not be mistaken for this cluster's if the start fails.
  fs::remove(info_file);
  std::vector<std::string> argv = {PYTHON,
                                   object_storage_script("ceph_storage.py").string(),
                                   "start",
                                   "--dir",
                                   (root / "cluster").string(),
                                   "--cert",
                                   certificates.server_cert.string(),
                                   "--key",
                                   certificates.server_key.string(),
                                   "--ca",
                                   certificates.ca_cert.string(),
                                   "--info",
                                   info_file.string(),
                                   "--store",
                                   options.store};
  argv.insert(argv.end(), {"--min-part-size", std::to_string(options.min_part_size)});
  // A size of 0 leaves the option out, and the choice to the script.
  if (options.size_gib > 0) {
    argv.insert(argv.end(), {"--size", std::to_string(options.size_gib)});
  }
  if (options.stop_with_pid) {
    argv.insert(argv.end(), {"--stop-with", std::to_string(*options.stop_with_pid)});
  }
  const auto result = run_script(argv);
  if (result.exit_code != 0) {
    throw std::runtime_error("the object storage gateway did not start (exit code " +
                             std::to_string(result.exit_code) + "): " + result.standard_error);
  }
  return info_file;
}

void stop_object_storage_gateway(const fs::path& root) {
  const auto result = run_script({PYTHON, object_storage_script("ceph_storage.py").string(), "stop",
                                  "--dir", (root / "cluster").string()});
  // A failed stop throws before the folder is removed, because the cluster may still be using it
  // and a second stop needs it.
  if (result.exit_code != 0) {
    throw std::runtime_error("the object storage gateway did not stop (exit code " +
                             std::to_string(result.exit_code) + "): " + result.standard_error);
  }
  std::error_code ignored;
  // Leftover files are no reason to fail once the cluster has stopped, so errors are dropped.
  fs::remove_all(root, ignored);
}

ObjectStorageGateway::ObjectStorageGateway(const ObjectStorageGatewayOptions& options) {
  root_ = fs::temp_directory_path() / ("zepra-storage-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(std::random_device{}()));
  info_ = read_gateway_info(start_object_storage_gateway(root_, options));
}

ObjectStorageGateway::~ObjectStorageGateway() {
  // An exception leaving a destructor would end the test program, so a failed stop is only
  // printed.
  try {
    // Room again first: writes that wait for it hold the gateway's stop.
    if (full_) set_full_ratios(false);
    stop_object_storage_gateway(root_);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
  }
}

// Runs the ceph command against this cluster's own configuration, never the machine's default one.
// The exit code is not checked here: set_full_ratios treats a failure as an error, while the
// polling in make_full just asks again.
platform::ProcessResult ObjectStorageGateway::ceph(std::vector<std::string> args) const {
  args.insert(args.begin(), {"ceph", "-c", (root_ / "cluster" / "ceph.conf").string()});
  return platform::run_process(args, {.capture_output = true});
}

void ObjectStorageGateway::set_full_ratios(bool full) const {
  // The ratios keep their order (nearfull, backfillfull, full); when full,
  // all lie below what even an empty cluster holds.
  const std::pair<const char*, const char*> ratios[] = {
      {"set-full-ratio", full ? "0.00001" : "0.99"},
      {"set-backfillfull-ratio", full ? "0.000005" : "0.99"},
      {"set-nearfull-ratio", full ? "0.000001" : "0.99"}};
  for (std::size_t i = 0; i < std::size(ratios); ++i) {
    // Filling walks the list backwards and lowers nearfull, then backfillfull, then full; making
    // room walks it forwards and raises full first. Either way no step puts a lower ratio above a
    // higher one. With i = 0 and full set, the index is 3 - 1 - 0 = 2, the nearfull entry.
    const auto& [command, ratio] = ratios[full ? std::size(ratios) - 1 - i : i];
    const auto set = ceph({"osd", command, ratio});
    if (set.exit_code != 0) {
      throw std::runtime_error("ceph osd " + std::string(command) + ": " + set.standard_error);
    }
  }
}

void ObjectStorageGateway::make_full() {
  // Set before the ratios change, so that the destructor makes room again even when one of the
  // commands below fails halfway.
  full_ = true;
  set_full_ratios(true);
  // The monitor marks the cluster full at the OSD's next report.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ceph({"health"}).standard_output.find("full osd") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the storage cluster did not become full");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The gateway and the OSD refuse writes once they hold the OSD map that
  // marks the pools full, which reaches them a moment after the monitor
  // reports it: wait for the flag in the map, then for the map to arrive.
  const auto flagged = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Unlike the wait above, this one does not throw when its five seconds are over; the test then
  // goes on after the final pause.
  while (std::chrono::steady_clock::now() < flagged) {
    // A line a pool: "pool 1 '.rgw.root' ... flags hashpspool,full ...".
    std::istringstream pools(ceph({"osd", "pool", "ls", "detail"}).standard_output);
    // all_full starts as true, so an empty listing, as from a failed command, would pass for full
    // without this flag.
    bool any = false;
    bool all_full = true;
    for (std::string line; std::getline(pools, line);) {
      if (line.rfind("pool ", 0) != 0) continue;
      any = true;
      // The comma matters: ",full" matches the flag in "hashpspool,full" but not the end of
      // ",nearfull" or ",backfillfull".
      all_full = all_full && line.find(",full") != std::string::npos;
    }
    if (any && all_full) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

const ObjectStorageGatewayInfo& shared_object_storage_gateway() {
  // Built at the first call, even when several threads ask at once, and destroyed at the end of
  // the process, which stops a gateway of its own. If building it throws, the next call tries
  // again.
  static const SharedGateway shared;
  return shared.info;
}

// Only picks a fresh name; the bucket itself is created when the account is given to a
// LocalObjectStorage.
ObjectStorageAccount new_storage_account() {
  const ObjectStorageGatewayInfo& gateway = shared_object_storage_gateway();
  return {gateway.access_key, gateway.secret_key, gateway.region, unique_bucket_name()};
}

LocalObjectStorage::LocalObjectStorage(ObjectStorageAccount account,
                                       std::optional<ObjectStorageTls> tls, StorageRoute route,
                                       const ObjectStorageGatewayInfo* gateway,
                                       double upstream_timeout)
    : gateway_(gateway ? *gateway : shared_object_storage_gateway()), account_(std::move(account)) {
  // Empty fields mean "take the gateway's", and an empty bucket gets a fresh name, so a default
  // account works as it is.
  if (account_.access_key.empty()) account_.access_key = gateway_.access_key;
  if (account_.secret_key.empty()) account_.secret_key = gateway_.secret_key;
  if (account_.region.empty()) account_.region = gateway_.region;
  if (account_.bucket.empty()) account_.bucket = unique_bucket_name();
  // Compared after the defaults are filled in, so only a different key given by the caller is
  // refused.
  if (account_.access_key != gateway_.access_key) {
    throw std::invalid_argument("the storage gateway has one user, " + gateway_.access_key);
  }
  // Done directly at the gateway before the proxy exists, so the request never appears in the
  // proxy's log.
  create_bucket(gateway_, account_);
  credentials_file_ = dir_ / "credentials.json";
  write_private(credentials_file_, nlohmann::json{{"access_key", account_.access_key},
                                                  {"secret_key", account_.secret_key},
                                                  {"region", account_.region},
                                                  {"bucket", account_.bucket}}
                                       .dump());
  // A direct storage starts no proxy and ignores tls: clients must trust the gateway's own
  // authority, requests() stays empty and set_faults() throws.
  if (route == StorageRoute::DIRECT) {
    ca_file_ = gateway_.tls.ca;
    return;
  }
  if (!tls) {
    const TestCertificates& shared = shared_test_certificates();
    tls = ObjectStorageTls{shared.server_cert, shared.server_key, shared.ca_cert};
  }
  const ObjectStorageTls served = *tls;
  // Two TLS connections meet in the proxy: clients check it against this authority, while the
  // proxy checks the gateway against the gateway's.
  ca_file_ = served.ca;
  const fs::path port_file = dir_ / "proxy-port";
  proxy_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
      PYTHON, object_storage_script("storage_proxy.py").string(), "--upstream", gateway_.endpoint,
      "--upstream-ca", gateway_.tls.ca.string(), "--cert", served.cert.string(), "--key",
      served.key.string(), "--port-file", port_file.string(), "--log",
      (dir_ / "requests.log").string(), "--faults", (dir_ / "faults.json").string(),
      "--upstream-timeout", std::to_string(upstream_timeout)});
  proxy_port_ = wait_for_port_file(port_file, "the storage proxy");
}

// Destroying proxy_ ends the proxy. The bucket and its objects stay in the gateway, which is one
// more reason for names that do not repeat.
LocalObjectStorage::~LocalObjectStorage() = default;

std::string LocalObjectStorage::endpoint() const {
  return proxy_ ? "https://127.0.0.1:" + std::to_string(proxy_port_) : gateway_.endpoint;
}

// Describes the storage as the uploader takes it, through the proxy if there is one. A secret_key
// that is not empty replaces the account's in this location only, so a test can present a
// different key while the checks keep using the account's.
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
  // Before the first request there may be no log; the stream then fails to open and the result is
  // empty. The file is read anew at each call, so later calls also see later requests.
  std::ifstream in(dir_ / "requests.log");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

void LocalObjectStorage::set_faults(const nlohmann::json& rules) const {
  // Without a proxy nobody would read the rules, and a test would pass without the fault it asked
  // for.
  if (!proxy_) throw std::logic_error("a storage reached directly has no fault script");
  write_private(dir_ / "faults.json", rules.dump());
}

// Asks the gateway itself with a separate S3 client, so faults set in the proxy do not disturb the
// check and the check does not show up in requests().
nlohmann::json LocalObjectStorage::objects_by_boto3() const {
  const auto result = run_script({PYTHON, object_storage_script("check_objects.py").string(),
                                  "--endpoint", gateway_.endpoint, "--ca", gateway_.tls.ca.string(),
                                  "--credentials", credentials_file_.string()});
  if (result.exit_code != 0) {
    throw std::runtime_error("the boto3 listing failed: " + result.standard_error);
  }
  return nlohmann::json::parse(result.standard_output);
}

// The same script and credentials as objects_by_boto3, but it asks for multipart uploads that were
// begun and not completed, limited to those under the prefix.
nlohmann::json LocalObjectStorage::unfinished_uploads_by_boto3(const std::string& prefix) const {
  const auto result =
      run_script({PYTHON, object_storage_script("check_objects.py").string(), "--endpoint",
                  gateway_.endpoint, "--ca", gateway_.tls.ca.string(), "--credentials",
                  credentials_file_.string(), "--prefix", prefix, "--uploads"});
  if (result.exit_code != 0) {
    throw std::runtime_error("the boto3 listing failed: " + result.standard_error);
  }
  return nlohmann::json::parse(result.standard_output);
}

bool LocalObjectStorage::holds_exactly(const fs::path& directory, const std::string& prefix,
                                       const std::vector<std::string>& extra,
                                       std::string* problems) const {
  std::vector<std::string> argv = {
      PYTHON,          object_storage_script("check_objects.py").string(),
      "--endpoint",    gateway_.endpoint,
      "--ca",          gateway_.tls.ca.string(),
      "--credentials", credentials_file_.string(),
      "--compare",     directory.string(),
      "--prefix",      prefix};
  // Each extra key gets its own option, so a key may contain spaces or commas.
  for (const auto& key : extra) argv.insert(argv.end(), {"--exclude", key});
  const auto result = run_script(argv);
  // Filled on success as well, so text from an earlier call does not linger. A script that fails
  // for another reason also gives false, and this text tells the two cases apart.
  if (problems) *problems = result.standard_error;
  return result.exit_code == 0;
}

}  // namespace zepra::test
