/*
 * Supplies the updater's download and unpack steps, either linked in or from a shared library
 * loaded on first use. The two function objects made by module_updater_fetch() share one
 * LoadedModule: whichever is called first loads the library, and both go through its function
 * table. A build-time macro decides which source default_updater_fetch() uses.
 */
#include "uploader/cli/updater_fetch.hpp"

#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "common/core/constants.hpp"
#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "common/util/utf8_path.hpp"
#include "platform/dynamic_library.hpp"
#include "uploader/core/constants.hpp"

namespace zepra::uploader::cli {
namespace {

// Loaded modules stay until the process ends: libcurl and OpenSSL keep state
// and exit handlers that point into them.
void keep_loaded(platform::DynamicLibrary library) {
  static std::mutex mutex;
  static auto* kept = new std::vector<platform::DynamicLibrary>();  // never destroyed
  std::lock_guard lock(mutex);
  kept->push_back(std::move(library));
}

// The loaded module, shared by the two steps; loaded once.
class LoadedModule {
 public:
  explicit LoadedModule(std::filesystem::path path) : path_(std::move(path)) {}

  const UpdaterFetchFunctions& functions() {
    // load() catches a system_error itself, so a failed load also counts as done: it is logged
    // once and not tried again, and this and each later call throw the stored text.
    std::call_once(once_, [this] { load(); });
    if (!functions_) throw common::OSError(error_);
    return *functions_;
  }

 private:
  void load() {
    try {
      platform::DynamicLibrary library = platform::DynamicLibrary::load(path_);
      using Entry = const UpdaterFetchFunctions* (*)();
      const auto entry = reinterpret_cast<Entry>(library.symbol(UPDATER_FETCH_ENTRY_POINT));
      functions_ = entry();
      // The table comes from the module, so functions_ stays usable only while the library is
      // loaded; handing it over keeps it from ending with this block.
      keep_loaded(std::move(library));
    } catch (const std::system_error& error) {
      error_ = std::string("Cannot load the download module: ") + error.what();
      common::log::get_logger(UPLOADER_LOGGER_NAME)
          .error("Failed to load ZEPRA Updater download module: " +
                 common::describe_error(common::OSError(error_)));
    }
  }

  const std::filesystem::path path_;
  std::once_flag once_;
  const UpdaterFetchFunctions* functions_ = nullptr;
  std::string error_;
};

}  // namespace

UpdaterFetch module_updater_fetch(std::filesystem::path module_path) {
  // Shared because std::function needs copyable callables and LoadedModule, holding a once_flag,
  // cannot be copied; the pointer also keeps it alive as long as either step exists.
  auto module = std::make_shared<LoadedModule>(std::move(module_path));
  return {[module](const std::string& url, const std::filesystem::path& destination) {
            return module->functions().download(url, destination);
          },
          [module](const std::filesystem::path& archive, const std::filesystem::path& destination,
                   const updater::ExtractLimits& limits) {
            return module->functions().extract(archive, destination, limits);
          }};
}

UpdaterFetch default_updater_fetch() {
#if defined(ZEPRA_UPDATER_FETCH_MODULE_NAME)
  return module_updater_fetch(common::SCRIPT_DIRECTORY() /
                              common::path_from_utf8(ZEPRA_UPDATER_FETCH_MODULE_NAME));
#else
  return linked_updater_fetch();
#endif
}

}  // namespace zepra::uploader::cli
