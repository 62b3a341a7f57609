/*
 * Rebuilds a logger's outputs, level, defaults and stack filter from a set of arguments. The
 * public functions first make sure the library is started and then hand over to the detail
 * functions, which do the work. An exception during set-up becomes a null logger, with its text
 * kept per thread and also logged. A process-wide list of caller-owned outputs tells a later
 * set-up which old outputs it must leave open.
 */
#include "common/log/logger_setup.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/core/constants.hpp"
#include "common/core/library_start.hpp"
#include "common/log/handlers.hpp"
#include "common/log/level_specific_formatter.hpp"
#include "common/util/error.hpp"
#include "platform/private_files.hpp"
#include "platform/thread_object.hpp"

namespace zepra::common::log {
namespace {

// The thread's last set-up failure (not a thread_local: see
// platform/thread_object.hpp).
std::string& last_failure() { return platform::thread_object<std::string>(); }

// The custom outputs ever handed to a set-up: they belong to their callers,
// so that a later set-up removes them from a logger without closing them.
class CustomOutputs {
 public:
  // Holds weak pointers, so being listed does not keep an output alive. Expired entries are
  // dropped on each add, which keeps the list from growing with every set-up.
  void add(const std::shared_ptr<Handler>& handler) {
    std::lock_guard lock(mutex_);
    std::erase_if(outputs_, [](const std::weak_ptr<Handler>& h) { return h.expired(); });
    if (!contains_locked(handler)) outputs_.push_back(handler);
  }
  bool contains(const std::shared_ptr<Handler>& handler) {
    std::lock_guard lock(mutex_);
    return contains_locked(handler);
  }

 private:
  bool contains_locked(const std::shared_ptr<Handler>& handler) const {
    // An expired entry locks to null and so cannot match a live handler, even one created at the
    // same address.
    return std::any_of(outputs_.begin(), outputs_.end(),
                       [&](const std::weak_ptr<Handler>& h) { return h.lock() == handler; });
  }
  std::mutex mutex_;
  std::vector<std::weak_ptr<Handler>> outputs_;
};

CustomOutputs& custom_outputs() {
  static auto* outputs = new CustomOutputs();  // never destroyed: used until the end
  return *outputs;
}

}  // namespace

// A later successful set-up does not clear this text, so it means something only right after a
// null result on the same thread.
std::string last_setup_failure() { return last_failure(); }

namespace detail {

Logger* setup_logger_unstarted(std::string_view logger_name, const LoggerSetupArgs& args) {
  try {
    // Built before the logger is touched: if the arguments make it throw, the logger keeps its
    // earlier outputs and level.
    const LoggerSetting setting(std::string(logger_name), args.log_level, args.log_file_path,
                                args.log_formats, args.to_stdout, args.propagate);
    Logger& logger = get_logger(setting.name());

    // Iterates over a copy of the list, so removing handlers inside the loop is fine. Old outputs
    // are closed before the new file is opened.
    for (const auto& handler : logger.handlers()) {
      if (!custom_outputs().contains(handler)) handler->close();
      logger.remove_handler(handler);
    }
    logger.set_level(setting.level());
    logger.set_propagate(setting.propagate());

    const auto formatter = std::make_shared<const LevelSpecificFormatter>(setting.formats());
    if (setting.file_path()) {
      // A bare file name such as "app.log" has an empty parent path and needs no directory.
      if (const auto dir = setting.file_path()->parent_path(); !dir.empty()) {
        try {
          platform::create_private_directories(dir);
        } catch (const std::system_error& error) {
          throw OSError("Cannot create log folder: " + std::string(error.what()));
        }
      }
      auto file = std::make_shared<FileHandler>(*setting.file_path());
      // Set before the handler is attached, since other threads may log through this logger at any
      // moment and would otherwise get unformatted lines.
      file->set_formatter(formatter);
      logger.add_handler(std::move(file));
    }
    if (setting.to_stdout()) {
      auto out = std::make_shared<StdoutHandler>();
      out->set_formatter(formatter);
      logger.add_handler(std::move(out));
    }

    logger.set_level_defaults(make_level_defaults(setting.formats()));
    // The newest set-up alone decides the stack filtering: an earlier filter
    // that emptied the stack would otherwise hide it from the new one.
    for (const auto& filter : logger.filters()) {
      // The cast picks out only this filter type; filters added by other code stay in place.
      if (std::dynamic_pointer_cast<DesignatedPackagesOnlyStackFilter>(filter)) {
        logger.remove_filter(filter);
      }
    }
    logger.add_filter(std::make_shared<DesignatedPackagesOnlyStackFilter>(setting.formats()));

    for (const CustomHandlerInfo& custom : args.custom_handlers) {
      // Checked as the loop goes: if the second handler is null, the first is already attached and
      // stays so.
      if (!custom.handler) throw ValueError("A custom log handler is null");
      // The formatter belongs to the handler, so one shared by several set-ups uses that of the
      // last one that set it.
      if (custom.use_global_formatter) custom.handler->set_formatter(formatter);
      // Listed before it is attached, so a later set-up that finds it on the logger already knows
      // not to close it.
      custom_outputs().add(custom.handler);
      logger.add_handler(custom.handler);
    }

    // The dump resolves the file's path: only built when someone reads it.
    if (Logger& log_logger = get_logger(LOG_LOGGER_NAME); log_logger.is_enabled_for(LEVEL_DEBUG)) {
      // Invalid UTF-8 in a setting is replaced in the dump; the strict mode would throw and turn a
      // finished set-up into a failure.
      log_logger.debug("Successfully setup logger:\n" +
                       setting.to_dict().dump(4, ' ', false, Json::error_handler_t::replace));
    }
    return &logger;
  } catch (...) {
    // Stored before logging, so the reason is there for the caller even if no output takes the
    // error record.
    last_failure() = describe_current_exception();
    get_logger(LOG_LOGGER_NAME).error("Failed to setup logger: " + last_failure());
    return nullptr;
  }
}

std::vector<std::pair<std::string, Logger*>> setup_common_loggers_unstarted(
    const LoggerSetupArgs& args) {
  std::vector<std::pair<std::string, Logger*>> out;
  // The custom handlers in the arguments are the same objects for every name, so they end up
  // shared by all these loggers. A failure for one name does not stop the rest.
  for (std::string_view name : ALL_COMMON_LOGGER_NAMES) {
    out.emplace_back(std::string(name), setup_logger_unstarted(name, args));
  }
  return out;
}

}  // namespace detail

namespace {

// Set-up reports failures as a null logger, a refused library start included.
bool library_started() {
  try {
    start_library();
    return true;
  } catch (...) {
    last_failure() = describe_current_exception();
    get_logger(LOG_LOGGER_NAME).error("Failed to setup logger: " + last_failure());
    return false;
  }
}

}  // namespace

// Code that runs inside start_library has to call the detail function instead, since this one
// would enter the start again.
Logger* setup_logger(std::string_view logger_name, const LoggerSetupArgs& args) {
  if (!library_started()) return nullptr;
  return detail::setup_logger_unstarted(logger_name, args);
}

std::vector<std::pair<std::string, Logger*>> setup_common_loggers(const LoggerSetupArgs& args) {
  // Keeps the shape of a normal result, with every name present and paired with null, so callers
  // need no separate case. The single reason is in last_setup_failure.
  if (!library_started()) {
    std::vector<std::pair<std::string, Logger*>> out;
    for (std::string_view name : ALL_COMMON_LOGGER_NAMES)
      out.emplace_back(std::string(name), nullptr);
    return out;
  }
  return detail::setup_common_loggers_unstarted(args);
}

}  // namespace zepra::common::log
