#include "common/log/logger.hpp"

#include <cstdio>
#include <filesystem>
#include <map>

#include "common/util/error.hpp"

namespace zepra::common::log {

std::string level_name(int level) {
  switch (level) {
    case LEVEL_DEBUG:
      return "DEBUG";
    case LEVEL_INFO:
      return "INFO";
    case LEVEL_WARNING:
      return "WARNING";
    case LEVEL_ERROR:
      return "ERROR";
    case LEVEL_CRITICAL:
      return "CRITICAL";
    default:
      return "Level " + std::to_string(level);
  }
}

// ---- Handler ----

void Handler::handle(const LogRecord& record) {
  // A logging call never fails its caller: a broken output reports on the
  // standard error stream and the record goes on to the other outputs.
  try {
    std::shared_ptr<const Formatter> formatter = this->formatter();
    std::string text = formatter ? formatter->format(record) : record.message;
    std::lock_guard lock(mutex_);
    if (!closed_) emit(text);
  } catch (...) {
    const std::string error = describe_current_exception();
    std::fprintf(stderr, "--- Logging error ---\n%s\nMessage: %s\n", error.c_str(),
                 record.message.c_str());
  }
}

void Handler::set_formatter(std::shared_ptr<const Formatter> formatter) {
  std::lock_guard lock(mutex_);
  formatter_ = std::move(formatter);
}

std::shared_ptr<const Formatter> Handler::formatter() const {
  std::lock_guard lock(mutex_);
  return formatter_;
}

void Handler::flush() {
  std::lock_guard lock(mutex_);
  if (!closed_) do_flush();
}

void Handler::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  do_flush();
  do_close();
  closed_ = true;
}

// ---- Registry ----

class LoggerRegistry {
 public:
  static LoggerRegistry& instance() {
    // Never destroyed: loggers are used until the very end of the process.
    static auto* registry = new LoggerRegistry();
    return *registry;
  }

  Logger& get(std::string_view name) {
    std::lock_guard lock(mutex_);
    return get_locked(std::string(name));
  }

  std::vector<Logger*> all() {
    std::lock_guard lock(mutex_);
    std::vector<Logger*> out;
    for (auto& [name, logger] : loggers_) out.push_back(logger.get());
    return out;
  }

  void set_capturer(StackCapturer capturer) {
    std::lock_guard lock(mutex_);
    capturer_ = std::move(capturer);
  }

  StackCapturer capturer() {
    std::lock_guard lock(mutex_);
    return capturer_;
  }

 private:
  Logger& get_locked(const std::string& name) {
    auto it = loggers_.find(name);
    if (it != loggers_.end()) return *it->second;
    Logger* parent = nullptr;
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
      parent = &get_locked(name.substr(0, dot));
    }
    auto [inserted, ok] = loggers_.emplace(name, std::unique_ptr<Logger>(new Logger(name, parent)));
    return *inserted->second;
  }

  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Logger>> loggers_;
  StackCapturer capturer_;
};

Logger& get_logger(std::string_view name) { return LoggerRegistry::instance().get(name); }

void set_stack_capturer(StackCapturer capturer) {
  LoggerRegistry::instance().set_capturer(std::move(capturer));
}

void flush_all_loggers() {
  for (Logger* logger : LoggerRegistry::instance().all()) {
    for (const auto& handler : logger->handlers()) handler->flush();
  }
}

// ---- Logger ----

int Logger::level() const {
  std::lock_guard lock(mutex_);
  return level_;
}

void Logger::set_level(int level) {
  std::lock_guard lock(mutex_);
  level_ = level;
}

int Logger::effective_level() const {
  for (const Logger* logger = this; logger; logger = logger->parent_) {
    if (int level = logger->level(); level != LEVEL_NOTSET) return level;
  }
  return LEVEL_WARNING;
}

bool Logger::is_enabled_for(int level) const { return level >= effective_level(); }

bool Logger::propagate() const {
  std::lock_guard lock(mutex_);
  return propagate_;
}

void Logger::set_propagate(bool propagate) {
  std::lock_guard lock(mutex_);
  propagate_ = propagate;
}

std::shared_ptr<const Logger::Handlers> Logger::handler_list() const {
  std::lock_guard lock(mutex_);
  return handlers_;
}

std::shared_ptr<const Logger::Filters> Logger::filter_list() const {
  std::lock_guard lock(mutex_);
  return filters_;
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const { return *handler_list(); }

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<Handlers>(*handlers_);
  next->push_back(std::move(handler));
  handlers_ = std::move(next);
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<Handlers>(*handlers_);
  std::erase(*next, handler);
  handlers_ = std::move(next);
}

std::vector<std::shared_ptr<Filter>> Logger::filters() const { return *filter_list(); }

void Logger::add_filter(std::shared_ptr<Filter> filter) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<Filters>(*filters_);
  next->push_back(std::move(filter));
  filters_ = std::move(next);
}

void Logger::remove_filter(const std::shared_ptr<Filter>& filter) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<Filters>(*filters_);
  std::erase(*next, filter);
  filters_ = std::move(next);
}

void Logger::set_level_defaults(LevelDefaults defaults) {
  std::lock_guard lock(mutex_);
  defaults_ = std::move(defaults);
}

void Logger::log(int level, std::string_view message, LogCallOptions options,
                 std::source_location location) {
  if (!is_enabled_for(level)) return;
  std::pair<bool, bool> level_defaults{false, false};
  {
    // The defaults are a pure table lookup: asked under the lock, not copied.
    std::lock_guard lock(mutex_);
    if (defaults_) level_defaults = defaults_(level);
  }
  const auto [default_exc, default_stack] = level_defaults;
  const bool exc_info = options.exc_info.value_or(default_exc);
  const bool stack_info = options.stack_info.value_or(default_stack);

  LogRecord record;
  record.levelno = level;
  record.levelname = level_name(level);
  record.name = name_;
  record.message = std::string(message);
  record.created = std::chrono::system_clock::now();
  const std::string_view path = location.file_name();
  std::size_t base = path.size();
  while (base > 0 && path[base - 1] != '/' && path[base - 1] != '\\') --base;
  record.pathname = path;
  record.filename = path.substr(base);
  record.func_name = location.function_name();
  record.lineno = location.line();
  if (exc_info) {
    if (std::exception_ptr current = std::current_exception()) {
      record.exc_text = describe_error(current);
    }
  }
  if (stack_info) {
    StackCapturer capturer = LoggerRegistry::instance().capturer();
    record.stack_text = capturer ? capturer() : std::string();
  }
  handle(std::move(record));
}

void Logger::handle(LogRecord record) {
  for (const auto& filter : *filter_list()) {
    try {
      if (!filter->filter(record)) return;
    } catch (...) {
      // A failing filter leaves the record as it is.
      const std::string error = describe_current_exception();
      std::fprintf(stderr, "--- Logging error ---\n%s\nMessage: %s\n", error.c_str(),
                   record.message.c_str());
    }
  }
  for (Logger* logger = this; logger; logger = logger->parent_) {
    for (const auto& handler : *logger->handler_list()) handler->handle(record);
    if (!logger->propagate()) break;
  }
}

void Logger::debug(std::string_view message, LogCallOptions options,
                   std::source_location location) {
  log(LEVEL_DEBUG, message, options, location);
}
void Logger::info(std::string_view message, LogCallOptions options, std::source_location location) {
  log(LEVEL_INFO, message, options, location);
}
void Logger::warning(std::string_view message, LogCallOptions options,
                     std::source_location location) {
  log(LEVEL_WARNING, message, options, location);
}
void Logger::error(std::string_view message, LogCallOptions options,
                   std::source_location location) {
  log(LEVEL_ERROR, message, options, location);
}
void Logger::critical(std::string_view message, LogCallOptions options,
                      std::source_location location) {
  log(LEVEL_CRITICAL, message, options, location);
}

}  // namespace zepra::common::log
