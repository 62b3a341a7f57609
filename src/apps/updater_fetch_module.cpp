// The download module: the updater acquisition's download and unpack steps
// with libcurl and libarchive, loaded by ZEPRAUploaderCLI only when it has to
// fetch the updater. It holds its own copy of the libraries and speaks only
// the plain C interface of uploader/cli/updater_fetch_interface.h: log records
// go back through the caller's function, failures as kind and text.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "common/core/constants.hpp"
#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "common/util/http_request/http_request.hpp"
#include "common/util/utf8_path.hpp"
#include "uploader/cli/updater_fetch_interface.h"
#include "uploader/util/updater/package_extractor.hpp"

namespace {

using namespace zepra;

// Passes each record of this module's loggers to the caller's function of the
// step that runs; steps run one at a time (the command calls them in turn).
class ForwardingOutput : public common::log::Handler {
 public:
  void set_target(zepra_fetch_log_fn log, void* context) {
    std::lock_guard lock(target_mutex_);
    log_ = log;
    context_ = context;
  }

 protected:
  void emit(const std::string&) override {}  // records leave through emit_record
  void emit_record(const common::log::LogRecord& record, const std::string& text) override {
    std::lock_guard lock(target_mutex_);
    if (log_) log_(context_, record.name.c_str(), record.levelno, text.c_str());
  }

 private:
  std::mutex target_mutex_;
  zepra_fetch_log_fn log_ = nullptr;
  void* context_ = nullptr;
};

ForwardingOutput& forwarding_output() {
  static std::once_flag once;
  static std::shared_ptr<ForwardingOutput> output;
  std::call_once(once, [] {
    output = std::make_shared<ForwardingOutput>();
    // Every record of the module's loggers: the caller's loggers choose what to keep.
    common::log::Logger& root = common::log::get_logger(common::ROOT_LOGGER_NAME);
    root.set_level(common::log::LEVEL_DEBUG);
    root.add_handler(output);
  });
  return *output;
}

// Routes the module's records to `log` while a step runs.
class LogRoute {
 public:
  LogRoute(zepra_fetch_log_fn log, void* context) { forwarding_output().set_target(log, context); }
  ~LogRoute() { forwarding_output().set_target(nullptr, nullptr); }
  LogRoute(const LogRoute&) = delete;
  LogRoute& operator=(const LogRoute&) = delete;
};

void copy_text(char* out, std::size_t size, std::string_view text) {
  const std::size_t length = std::min(size - 1, text.size());
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

// Fills `failure` from the exception being handled.
void report_current_failure(zepra_fetch_failure* failure) {
  std::string kind = "UnknownError";
  std::string text = "unknown failure";
  try {
    throw;
  } catch (const std::exception& error) {
    const std::string described = common::describe_error(error);
    const auto separator = described.find(": ");
    kind = described.substr(0, separator);
    text = separator == std::string::npos ? std::string() : described.substr(separator + 2);
  } catch (...) {
  }
  copy_text(failure->kind, sizeof failure->kind, kind);
  copy_text(failure->message, sizeof failure->message, text);
}

int download(const zepra_fetch_download_request* request, long* status,
             zepra_fetch_failure* failure) {
  try {
    const LogRoute route(request->log, request->log_context);
    common::HTTPTransportSettings transport;
    if (request->ca_bundle) transport.ca_bundle = common::path_from_utf8(request->ca_bundle);
    transport.stream_stall_timeout = std::chrono::seconds(request->stall_timeout_seconds);
    transport.max_redirects = static_cast<long>(request->max_redirects);
    common::set_http_transport_settings(std::move(transport));
    *status = common::http_download_file(request->url, common::path_from_utf8(request->destination),
                                         request->max_bytes);
    return 0;
  } catch (...) {
    report_current_failure(failure);
    return -1;
  }
}

int extract(const zepra_fetch_extract_request* request, std::uint64_t* extracted,
            zepra_fetch_failure* failure) {
  try {
    const LogRoute route(request->log, request->log_context);
    uploader::updater::ExtractLimits limits;
    limits.max_total_bytes = request->max_total_bytes;
    limits.max_entries = request->max_entries;
    limits.max_expansion_ratio = request->max_expansion_ratio;
    limits.expansion_allowance = request->expansion_allowance;
    const auto report = uploader::updater::extract_zip_package(
        common::path_from_utf8(request->archive), common::path_from_utf8(request->destination),
        limits);
    if (request->skipped) {
      for (const auto& name : report.skipped)
        request->skipped(request->skipped_context, name.c_str());
    }
    *extracted = report.extracted;
    return 0;
  } catch (...) {
    report_current_failure(failure);
    return -1;
  }
}

const zepra_updater_fetch_table TABLE = {ZEPRA_UPDATER_FETCH_INTERFACE_VERSION,
                                         sizeof(zepra_updater_fetch_table), &download, &extract};

}  // namespace

extern "C" __attribute__((visibility("default"))) const zepra_updater_fetch_table*
zepra_updater_fetch_interface() {
  return &TABLE;
}
