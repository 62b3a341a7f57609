/*
 * Reads deployment settings from a JSON file named by an environment variable and downloads files
 * with libcurl. The settings file is opened and parsed again at each lookup, so nothing is cached
 * between calls; the download reads it too, for an optional CA bundle.
 */
#include "uploader/cli/interim_deps.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "platform/process_info.hpp"

namespace zepra::uploader::interim {
namespace fs = std::filesystem;

namespace {
nlohmann::json deployment() {
  const auto path = platform::get_env("ZEPRA_DEPLOYMENT_SETTINGS");
  if (!path) throw common::KeyError("ZEPRA_DEPLOYMENT_SETTINGS is not set");
  std::ifstream in(*path);
  return nlohmann::json::parse(in);
}

size_t write_to(char* data, size_t size, size_t n, void* out) {
  static_cast<std::ofstream*>(out)->write(data, static_cast<std::streamsize>(size * n));
  return size * n;
}
}  // namespace

std::string cdn_origin(common::ZEPRAEnv) { return deployment().at("cdn_origin"); }
std::string updater_public_key() { return deployment().at("updater_public_key"); }

long http_download_file(const std::string& url, const fs::path& destination) {
  const auto d = deployment();
  CURL* curl = curl_easy_init();
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  if (d.contains("ca_bundle")) {
    const std::string ca = d.at("ca_bundle");
    // libcurl copies string options, so ca may go out of scope before the transfer runs.
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // This covers transport failures. An HTTP error such as 404 is a completed transfer here: its
  // body goes to the destination and its status is returned for the caller to judge.
  if (rc != CURLE_OK) {
    common::log::get_logger("PyTrellon.Common.Util")
        .error(std::string("Failed to download: ") + curl_easy_strerror(rc));
    throw common::OSError(curl_easy_strerror(rc));
  }
  return status;
}

}  // namespace zepra::uploader::interim

