#pragma once

#include <any>
#include <array>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/data/zepra_env.hpp"
#include "common/log/logger.hpp"
#include "uploader/core/constants.hpp"
#include "uploader/core/uploader_execution_context.hpp"

namespace zepra::common {
class SharedMemoryManager;
}

namespace zepra::uploader::core::detail {

// The services that a mode's start-up creates (a database, managers), owned
// by the context until the next start-up resets it.
class ModeServices {
 public:
  virtual ~ModeServices() = default;
  // Stops what runs in the background (a refresh thread) and closes what is
  // open (a database), before the services are dropped.
  virtual void shut_down() noexcept = 0;
};

// A mode's own start-up, run on the start-up thread after the reset and the
// version; returns the mode's result.
using ModeStartup = UploaderResult (*)(const std::any& args, DeferredLines& deferred,
                                       const std::optional<ConsoleHandlers>& console);

// The context's state, shared by the files of its modes. Written by the
// start-up thread; read by others after its future is ready.
struct ContextState {
  std::mutex lock;  // guards the future and thread, the source directory and the modes
  std::optional<std::shared_future<UploaderResult>> future;
  std::function<void()> startup_hook;
  // Indexed by UploaderAppType; null: not installed in this program.
  std::array<ModeStartup, 3> modes{};

  common::log::Logger* logger = nullptr;
  common::log::Logger* init_error_logger = nullptr;
  std::string version;
  std::string caller_id;
  common::ZEPRAEnv env = common::ZEPRAEnv::LIVE;
  std::optional<std::string> game_id;
  std::string language_code{DEFAULT_LANGUAGE_CODE};
  std::string nation_code{DEFAULT_NATION_CODE};
  std::optional<std::filesystem::path> root_dir;
  std::optional<std::filesystem::path> source_dir;
  std::string description;
  int resume_count = 0;
  std::shared_ptr<UploaderLocalJSONConfig> local_config;
  std::shared_ptr<common::SharedMemoryManager> shared_memory_manager;
  std::shared_ptr<ModeServices> services;
  std::optional<std::string> single_instance_name_for_testing;
};

// The one state of the process, never destroyed: a start-up thread may still
// run while the process ends.
ContextState& context_state();

// Installs `startup` as the start-up of `app_type`.
void install_mode(UploaderAppType app_type, ModeStartup startup);

// The command-line modes' common steps: the record's values, the root, the
// settings and the loggers. INVALID_ARGS_TYPE when `args` holds no
// UploaderCLIArgs.
UploaderResult initialize_cli_common(UploaderAppType app_type, const std::any& args,
                                     DeferredLines& deferred,
                                     const std::optional<ConsoleHandlers>& console);

// The common and uploader loggers from the loaded settings, then the lines
// collected so far written to the uploader logger.
UploaderResult setup_loggers(DeferredLines& deferred,
                             const std::optional<ConsoleHandlers>& console);

}  // namespace zepra::uploader::core::detail
