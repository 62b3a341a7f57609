/*
 * Takes a logging call from its level check to the outputs. Logger::log drops calls below the
 * effective level, fills a record and passes it to dispatch, which runs the logger's own filters
 * and then the handlers of this logger and of the parents it propagates to. A logger's handlers,
 * filters and defaults sit in one Routing object that is swapped whole, so a record in progress
 * keeps the set it started with. Loggers come from a process-wide registry that builds missing
 * ancestors, and each Handler serialises its own formatting and writing.
 */
#include "common/log/logger.hpp"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>

#include "common/util/error.hpp"
#include "platform/thread_object.hpp"

namespace zepra::common::log {

namespace {

// The name of a named level; empty for other numbers.
std::string_view named_level(int level) {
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
      return {};
  }
}

}  // namespace

std::string level_name(int level) {
  std::string out;
  append_level_name(out, level);
  return out;
}

void append_level_name(std::string& out, int level) {
  if (const std::string_view name = named_level(level); !name.empty()) {
    out += name;
    return;
  }
  // The longest 32-bit value, "-2147483648", takes 11 characters, so the conversion cannot run out
  // of room. Level 25 becomes "Level 25".
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, level).ptr;
  out += "Level ";
  out.append(digits, end);
}

// ---- Handler ----

namespace {
constexpr std::size_t KEPT_TEXT_CAPACITY = 16 * 1024;
}  // namespace

void Handler::handle(const LogRecord& record) {
  // A logging call never fails its caller: a broken output reports on the
  // standard error stream and the record goes on to the other outputs.
  try {
    // Held until the record is written, because text_ is shared by all threads using this handler.
    // The mutex is not recursive, so an emit_record must not log to a logger that leads back to
    // this same handler.
    std::lock_guard lock(mutex_);
    // A record may hold a routing taken before this handler was removed and closed; it still
    // arrives here and is dropped silently.
    if (closed_) return;
    text_.clear();
    if (formatter_) {
      formatter_->format_to(text_, record);
    } else {
      text_ = record.message;
    }
    emit_record(record, text_);
    // A rare long record (a stack) does not keep its room.
    if (text_.capacity() > KEPT_TEXT_CAPACITY) std::string().swap(text_);
  } catch (...) {
    const std::string error = describe_current_exception();
    std::fprintf(stderr, "--- Logging error ---\n%s\nMessage: %s\n", error.c_str(),
                 record.message.c_str());
  }
}

void Handler::set_formatter(std::shared_ptr<const Formatter> formatter) {
  // Waits for a record being written, so one record never sees two formatters. A null formatter
  // makes handle write the bare message.
  std::lock_guard lock(mutex_);
  formatter_ = std::move(formatter);
}

std::shared_ptr<const Formatter> Handler::formatter() const {
  std::lock_guard lock(mutex_);
  return formatter_;
}

// Unlike handle, this lets an exception from do_flush reach the caller. After close it does
// nothing.
void Handler::flush() {
  std::lock_guard lock(mutex_);
  if (!closed_) do_flush();
}

// A second call does nothing. The flag is set last, so if do_flush or do_close throws, the handler
// still counts as open and the caller gets the exception.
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

  // Copies the pointers so that callers can work on the loggers without holding the registry lock.
  // The pointers stay valid because no logger is ever erased from the map.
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

  // Returns a copy, so the capturer runs outside the registry lock and may be replaced meanwhile.
  StackCapturer capturer() {
    std::lock_guard lock(mutex_);
    return capturer_;
  }

 private:
  // Needs mutex_ held by the caller; it calls itself, so it must not lock again. Asking for
  // "a.b.c" first creates "a", then "a.b", each the parent of the next. A name without a dot, or
  // whose only dot comes first as in ".x", gets no parent.
  Logger& get_locked(const std::string& name) {
    auto it = loggers_.find(name);
    if (it != loggers_.end()) return *it->second;
    Logger* parent = nullptr;
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
      parent = &get_locked(name.substr(0, dot));
    }
    // The constructor is private and open to this class only as a friend, so std::make_unique
    // could not call it. The logger sits behind a pointer and keeps its address for good.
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

// Works on copies of the lists, so no registry or logger lock is held while a handler flushes. A
// handler attached to two loggers is flushed twice.
void flush_all_loggers() {
  for (Logger* logger : LoggerRegistry::instance().all()) {
    for (const auto& handler : logger->handlers()) handler->flush();
  }
}

// ---- Logger ----

namespace {

// Each thread fills one record for its logging calls, so that the record's
// strings keep their room from call to call.
thread_local bool thread_record_gone = false;  // trivially destroyed: readable to the end
struct ThreadRecord {
  LogRecord record;
  bool lent = false;
  ~ThreadRecord() { thread_record_gone = true; }
};
// Not a thread_local: see platform/thread_object.hpp.
ThreadRecord& thread_record() { return platform::thread_object<ThreadRecord>(); }

// Lends a logging call the thread's record; a call made while it is lent (a
// filter or an output that logs) or after the thread's objects are destroyed
// (logging from a destructor at exit) gets a record of its own.
class RecordLease {
 public:
  RecordLease() {
    // The flag must be tested first: once it is set, the thread's object is destroyed and
    // thread_record() must not be touched.
    if (!thread_record_gone && !thread_record().lent) {
      thread_record().lent = true;
      record_ = &thread_record().record;
    } else {
      record_ = &own_.emplace();
    }
  }
  ~RecordLease() {
    // An engaged own_ means nothing was borrowed, so the lent mark belongs to an outer call and
    // has to stay.
    if (!own_) thread_record().lent = false;
  }
  RecordLease(const RecordLease&) = delete;
  RecordLease& operator=(const RecordLease&) = delete;

  LogRecord& record() { return *record_; }

 private:
  std::optional<LogRecord> own_;
  LogRecord* record_;
};

}  // namespace

int Logger::level() const { return level_; }

void Logger::set_level(int level) { level_ = level; }

// Walks up from this logger to the first level that is not LEVEL_NOTSET. With "a.b" unset and "a"
// at 40, "a.b" yields 40. Nothing is cached, so a changed parent level counts from the next call.
int Logger::effective_level() const {
  for (const Logger* logger = this; logger; logger = logger->parent_) {
    if (int level = logger->level(); level != LEVEL_NOTSET) return level;
  }
  return LEVEL_WARNING;
}

bool Logger::is_enabled_for(int level) const { return level >= effective_level(); }

bool Logger::propagate() const { return propagate_; }

void Logger::set_propagate(bool propagate) { propagate_ = propagate; }

// The lock covers only the pointer copy. The returned pointer keeps that routing alive even if
// change_routing replaces it at once.
std::shared_ptr<const Logger::Routing> Logger::routing() const {
  std::lock_guard lock(mutex_);
  return routing_;
}

// Copies the current routing, changes the copy and publishes it, all under the lock, so two
// concurrent changes cannot lose one another. A published Routing is never modified, which lets
// readers use it unlocked. The change itself must not call this logger's routing methods, as they
// take the same mutex.
template <typename Change>
void Logger::change_routing(Change change) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<Routing>(*routing_);
  change(*next);
  routing_ = std::move(next);
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const { return routing()->handlers; }

// Duplicates are not checked: a handler added twice receives each record twice.
void Logger::add_handler(std::shared_ptr<Handler> handler) {
  change_routing([&](Routing& next) { next.handlers.push_back(std::move(handler)); });
}

// Removes every entry for this handler and does not close it; a handler not in the list changes
// nothing.
void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  change_routing([&](Routing& next) { std::erase(next.handlers, handler); });
}

std::vector<std::shared_ptr<Filter>> Logger::filters() const { return routing()->filters; }

void Logger::add_filter(std::shared_ptr<Filter> filter) {
  change_routing([&](Routing& next) { next.filters.push_back(std::move(filter)); });
}

void Logger::remove_filter(const std::shared_ptr<Filter>& filter) {
  change_routing([&](Routing& next) { std::erase(next.filters, filter); });
}

void Logger::set_level_defaults(LevelDefaults defaults) {
  change_routing([&](Routing& next) { next.defaults = std::move(defaults); });
}

namespace {

// The offset of the base name in a source path. Calls come again and again
// from the same source files: the last path each thread saw is remembered.
std::size_t base_name_offset(std::string_view path) {
  thread_local std::string_view last_path;
  thread_local std::size_t last_offset = 0;
  // Compares address and length, not characters. That is enough because the paths come from
  // source_location, whose strings are not reused for other text.
  if (path.data() == last_path.data() && path.size() == last_path.size()) return last_offset;
  // Steps back to just after the last separator of either kind: "src/log/a.cpp" gives 8, and a
  // path without separators gives 0.
  std::size_t base = path.size();
  while (base > 0 && path[base - 1] != '/' && path[base - 1] != '\\') --base;
  last_path = path;
  last_offset = base;
  return base;
}

}  // namespace

void Logger::log(int level, std::string_view message, LogCallOptions options,
                 std::source_location location) {
  if (!is_enabled_for(level)) return;
  // Taken once, so the defaults, filters and own handlers applied to this record all come from the
  // same routing.
  const std::shared_ptr<const Routing> routing = this->routing();
  const auto [default_exc, default_stack] =
      routing->defaults ? routing->defaults(level) : std::pair{false, false};
  // An explicit option wins in both directions: false suppresses the text even where the level's
  // default asks for it.
  const bool exc_info = options.exc_info.value_or(default_exc);
  const bool stack_info = options.stack_info.value_or(default_stack);

  RecordLease lease;
  LogRecord& record = lease.record();
  record.levelno = level;
  record.levelname.clear();
  append_level_name(record.levelname, level);
  record.name = name_;
  record.message = message;
  record.created = std::chrono::system_clock::now();
  const std::string_view path = location.file_name();
  record.pathname = path;
  record.filename = path.substr(base_name_offset(path));
  record.func_name = location.function_name();
  record.lineno = location.line();
  // The record is reused, so without this reset an exception text from an earlier call would
  // reappear here. It stays absent when no exception is being handled, even if one was asked for.
  record.exc_text.reset();
  if (exc_info) {
    if (std::exception_ptr current = std::current_exception()) {
      record.exc_text = describe_error(current);
    }
  }
  record.stack_text.reset();
  if (stack_info) {
    StackCapturer capturer = LoggerRegistry::instance().capturer();
    record.stack_text = capturer ? capturer() : std::string();
  }
  dispatch(record, *routing);
}

// Checks neither the level nor the per-level defaults. The record is taken by value because
// filters may rewrite it.
void Logger::handle(LogRecord record) { dispatch(record, *routing()); }

void Logger::dispatch(LogRecord& record, const Routing& routing) {
  for (const auto& filter : routing.filters) {
    try {
      // A refusal ends the whole dispatch, so the parents' handlers do not get the record either.
      // Later filters see what earlier ones rewrote.
      if (!filter->filter(record)) return;
    } catch (...) {
      // A failing filter leaves the record as it is.
      const std::string error = describe_current_exception();
      std::fprintf(stderr, "--- Logging error ---\n%s\nMessage: %s\n", error.c_str(),
                   record.message.c_str());
    }
  }
  for (const auto& handler : routing.handlers) handler->handle(record);
  // The propagate flag is read on the logger being left, not on the one being entered. If "a.b.c"
  // propagates and "a.b" does not, the record reaches the handlers of both but not those of "a".
  for (const Logger* logger = this; logger->propagate() && logger->parent_;) {
    logger = logger->parent_;
    // Held here: a list replaced meanwhile stays alive until its records are out.
    const std::shared_ptr<const Routing> parent_routing = logger->routing();
    for (const auto& handler : parent_routing->handlers) handler->handle(record);
  }
}

// The location default is evaluated at the caller and handed on, so the record names the caller's
// line rather than this wrapper. The other level methods do the same.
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
