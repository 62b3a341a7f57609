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
#include "uploader/core/execution_context_deps.hpp"
#include "uploader/core/uploader_execution_context.hpp"
#include "uploader/data/uploader_cli_args.hpp"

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
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    common::log::get_logger("PyTrellon.Common.Util")
        .error(std::string("Failed to download: ") + curl_easy_strerror(rc));
    throw common::OSError(curl_easy_strerror(rc));
  }
  return status;
}

}  // namespace zepra::uploader::interim

namespace zepra::uploader::core::deps {
namespace fs = std::filesystem;

namespace {
class LineHandler : public common::log::Handler {
 public:
  explicit LineHandler(std::FILE* f, bool own) : f_(f), own_(own) {}
  ~LineHandler() override {
    if (own_) std::fclose(f_);
  }

 protected:
  void emit(const std::string& text) override {
    std::fprintf(f_, "%s\n", text.c_str());
    std::fflush(f_);
  }

 private:
  std::FILE* f_;
  bool own_;
};
class LineFormatter : public common::log::Formatter {
 public:
  std::string format(const common::log::LogRecord& r) const override {
    const std::time_t t = std::chrono::system_clock::to_time_t(r.created);
    std::tm u{};
    gmtime_r(&t, &u);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &u);
    return std::string(b) + ",000 <" + r.name + "> [" + common::log::level_name(r.levelno) + "] " +
           r.message;
  }
};
std::optional<fs::path> g_log_dir;

common::log::Logger* setup(std::string_view name, const std::optional<fs::path>& file, bool out,
                           const std::optional<ConsoleHandlers>& console) {
  auto& logger = common::log::get_logger(name);
  for (auto& h : logger.handlers()) logger.remove_handler(h);
  logger.set_level(common::log::LEVEL_INFO);
  logger.set_propagate(false);
  auto fmt = std::make_shared<LineFormatter>();
  if (file) {
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    std::FILE* f = std::fopen(file->c_str(), "a");
    if (!f) return nullptr;
    auto h = std::make_shared<LineHandler>(f, true);
    h->set_formatter(fmt);
    logger.add_handler(h);
  }
  if (out) {
    auto h = std::make_shared<LineHandler>(stdout, false);
    h->set_formatter(fmt);
    logger.add_handler(h);
  }
  if (console) {
    for (const auto& c : *console) logger.add_handler(c.handler);
  }
  return &logger;
}
}  // namespace

std::string get_version() { return "0.1.0.1"; }
UploaderResult load_settings(const fs::path& root, const std::optional<fs::path>&, DeferredLines&) {
  g_log_dir = root / "log";
  return UploaderResult::OK;
}
LogSettings log_settings() { return {g_log_dir}; }
bool setup_common_loggers(const std::optional<fs::path>& file) {
  if (!file) return true;
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  return !ec;
}
common::log::Logger* setup_uploader_logger(const std::optional<fs::path>& file,
                                           const std::optional<ConsoleHandlers>& console) {
  return setup(UPLOADER_LOGGER_NAME, file, false, console);
}
common::log::Logger* setup_init_error_logger(const fs::path& file) {
  return setup(UPLOADER_INIT_ERROR_LOGGER_NAME, file, true, std::nullopt);
}
std::optional<CliArgsView> view_cli_args(const std::any& args) {
  const auto* a = std::any_cast<UploaderCLIArgs>(&args);
  if (!a) return std::nullopt;
  return CliArgsView{a->env(),          a->game_id(),    a->source(),   a->description(),
                     a->resume_count(), a->app_config(), a->to_string()};
}
}  // namespace zepra::uploader::core::deps
