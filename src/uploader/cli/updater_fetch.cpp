/*
 * Turns a download module behind a plain C table into the two C++ callables of an UpdaterFetch.
 * Both share one LoadedModule, which opens the library at the first call of either and keeps the
 * outcome, a table or an error text, for later calls. Each call lays its arguments out in a zeroed
 * C request, runs the table's function and turns a nonzero return into a thrown ForwardedError.
 * Log records and skipped names come back through C callbacks that let no exception out.
 */
#include "uploader/cli/updater_fetch.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "common/util/http_request/transport_settings.hpp"
#include "common/util/utf8_path.hpp"
#include "platform/dynamic_library.hpp"
#include "uploader/cli/updater_fetch_interface.h"
#include "uploader/core/constants.hpp"

namespace zepra::uploader::cli {
namespace {

// Loaded modules stay until the process ends: libcurl and OpenSSL keep state
// and exit handlers that point into them.
void keep_loaded(platform::DynamicLibrary library) {
  // Each LoadedModule's call_once covers only its own load, so two objects that load on different
  // threads can meet here; the mutex keeps their push_backs apart.
  static std::mutex mutex;
  static auto* kept = new std::vector<platform::DynamicLibrary>();  // never destroyed
  std::lock_guard lock(mutex);
  kept->push_back(std::move(library));
}

// The module's records go on here, on the loggers of their names.
void forward_log(void*, const char* logger, int level, const char* message) {
  // The caller is on the far side of a C interface, which no exception may cross. Null texts
  // become empty ones before a std::string is made from them.
  try {
    common::log::get_logger(logger ? logger : "").log(level, message ? message : "");
  } catch (...) {
    // A record that cannot be logged is dropped; the step goes on.
  }
}

// `context` is the `skipped` vector of the extract call's report. The name is copied, so the
// module's pointer need only be valid during the call; a name that cannot be stored is left out
// and unpacking goes on.
void keep_skipped(void* context, const char* name) {
  try {
    static_cast<std::vector<std::string>*>(context)->emplace_back(name ? name : "");
  } catch (...) {
  }
}

[[noreturn]] void throw_failure(const zepra_fetch_failure& failure) {
  // Both texts come NUL-terminated from the module's fixed buffers; a module
  // that broke that rule is read up to the buffer's end.
  const std::string kind(failure.kind, strnlen(failure.kind, sizeof failure.kind));
  const std::string message(failure.message, strnlen(failure.message, sizeof failure.message));
  throw common::ForwardedError(kind.empty() ? "Error" : kind, message);
}

// The loaded module, shared by the two steps; loaded once.
class LoadedModule {
 public:
  explicit LoadedModule(std::filesystem::path path) : path_(std::move(path)) {}

  // A failed load is not tried again: load() stores error_ and returns normally, so call_once
  // counts it as done, and later calls throw the same text without a second log line.
  const zepra_updater_fetch_table& table() {
    std::call_once(once_, [this] { load(); });
    if (!table_) throw common::OSError(error_);
    return *table_;
  }

 private:
  void load() {
    try {
      platform::DynamicLibrary library = platform::DynamicLibrary::load(path_);
      const auto entry = reinterpret_cast<zepra_updater_fetch_entry_fn>(
          library.symbol(ZEPRA_UPDATER_FETCH_ENTRY_POINT));
      const zepra_updater_fetch_table* table = entry();
      if (!table) {
        error_ = "The download module gives no interface table: " + common::path_to_utf8(path_);
      } else if (table->interface_version != ZEPRA_UPDATER_FETCH_INTERFACE_VERSION ||
                 table->table_size < sizeof(zepra_updater_fetch_table)) {
        // The text is made while `library` is still in scope, because `table` points into the
        // module.
        error_ = "The download module " + common::path_to_utf8(path_) +
                 " speaks interface version " + std::to_string(table->interface_version) +
                 ", this command needs version " +
                 std::to_string(ZEPRA_UPDATER_FETCH_INTERFACE_VERSION) +
                 " (install the module that came with this command)";
      } else {
        // The pointer stays valid only because the library goes to keep_loaded next.
        table_ = table;
        keep_loaded(std::move(library));
        return;
      }
    } catch (const std::system_error& error) {
      error_ = std::string("Cannot load the download module: ") + error.what();
    }
    common::log::get_logger(UPLOADER_LOGGER_NAME)
        .error("Failed to load ZEPRA Updater download module: " +
               common::describe_error(common::OSError(error_)));
  }

  const std::filesystem::path path_;
  std::once_flag once_;
  const zepra_updater_fetch_table* table_ = nullptr;
  std::string error_;
};

}  // namespace

UpdaterFetch module_updater_fetch(std::filesystem::path module_path) {
  // Nothing is loaded here. Both lambdas hold the shared pointer, so the module object lives as
  // long as the last copy of either.
  auto module = std::make_shared<LoadedModule>(std::move(module_path));
  auto download = [module](const std::string& url, const std::filesystem::path& destination,
                           std::uint64_t max_bytes) -> long {
    const zepra_updater_fetch_table& table = module->table();
    const common::HTTPTransportSettings transport = common::http_transport_settings();
    // The request holds bare pointers, so the converted paths need named strings that outlive the
    // table call.
    const std::string destination_text = common::path_to_utf8(destination);
    const std::string ca_bundle_text =
        transport.ca_bundle ? common::path_to_utf8(*transport.ca_bundle) : std::string();
    zepra_fetch_download_request request{};
    request.url = url.c_str();
    request.destination = destination_text.c_str();
    request.ca_bundle = transport.ca_bundle ? ca_bundle_text.c_str() : nullptr;
    request.stall_timeout_seconds = transport.stream_stall_timeout.count();
    request.max_redirects = transport.max_redirects;
    request.max_bytes = max_bytes;
    request.log = &forward_log;
    long status = 0;
    zepra_fetch_failure failure{};
    if (table.download(&request, &status, &failure) != 0) throw_failure(failure);
    return status;
  };
  auto extract = [module](const std::filesystem::path& archive,
                          const std::filesystem::path& destination,
                          const updater::ExtractLimits& limits) {
    const zepra_updater_fetch_table& table = module->table();
    const std::string archive_text = common::path_to_utf8(archive);
    const std::string destination_text = common::path_to_utf8(destination);
    updater::ExtractReport report;
    zepra_fetch_extract_request request{};
    request.archive = archive_text.c_str();
    request.destination = destination_text.c_str();
    request.max_total_bytes = limits.max_total_bytes;
    request.max_entries = limits.max_entries;
    request.max_expansion_ratio = limits.max_expansion_ratio;
    request.expansion_allowance = limits.expansion_allowance;
    request.skipped = &keep_skipped;
    request.skipped_context = &report.skipped;
    request.log = &forward_log;
    std::uint64_t extracted = 0;
    zepra_fetch_failure failure{};
    if (table.extract(&request, &extracted, &failure) != 0) throw_failure(failure);
    report.extracted = extracted;
    return report;
  };
  return {std::move(download), std::move(extract)};
}

}  // namespace zepra::uploader::cli
