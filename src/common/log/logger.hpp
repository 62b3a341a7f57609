#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace zepra::common::log {

// Level numbers. Any number is a valid record level; these five have names.
enum LogLevelNumber : int {
  LEVEL_NOTSET = 0,
  LEVEL_DEBUG = 10,
  LEVEL_INFO = 20,
  LEVEL_WARNING = 30,
  LEVEL_ERROR = 40,
  LEVEL_CRITICAL = 50,
};

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", or "Level <n>" for other numbers.
std::string level_name(int level);
// Appends `level_name(level)` to `out`.
void append_level_name(std::string& out, int level);

// One logging event.
struct LogRecord {
  int levelno = LEVEL_INFO;
  std::string levelname;
  std::string name;  // the logger's name
  std::string message;
  std::chrono::system_clock::time_point created;
  std::string pathname;   // source file of the logging call
  std::string filename;   // its base name
  std::string func_name;  // function of the logging call
  unsigned lineno = 0;
  // The exception being handled at the call, rendered "<kind>: <text>".
  std::optional<std::string> exc_text;
  // The call stack at the call (rewritten by stack filters).
  std::optional<std::string> stack_text;
};

// Turns a record into text.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string format(const LogRecord& record) const = 0;
  // Appends the text of `record` to `out`: outputs render into a buffer they
  // keep from record to record. By default it appends `format(record)`.
  virtual void format_to(std::string& out, const LogRecord& record) const { out += format(record); }
};

// An output. `handle` formats and writes one whole record under the output's
// own lock, so records from different threads never mix within an output.
class Handler {
 public:
  virtual ~Handler() = default;

  void handle(const LogRecord& record);
  void set_formatter(std::shared_ptr<const Formatter> formatter);
  std::shared_ptr<const Formatter> formatter() const;
  void flush();
  void close();

 protected:
  // Writes one rendered record; called with the output's lock held.
  virtual void emit(const std::string& text) = 0;
  // Called for each record with its rendered `text`, under the output's lock;
  // by default it writes the text. An output that passes records on whole
  // (to another process or module) takes the record's fields from here.
  virtual void emit_record(const LogRecord& record, const std::string& text) {
    (void)record;
    emit(text);
  }
  virtual void do_flush() {}
  virtual void do_close() {}

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Formatter> formatter_;
  bool closed_ = false;
  std::string text_;  // the record being written, kept for the next one's room
};

// Sees every record a logger accepts; may rewrite it; returns false to drop it.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool filter(LogRecord& record) = 0;
};

// What a logging call says about attaching exception and stack information.
// Absent means: use the logger's per-level default.
struct LogCallOptions {
  std::optional<bool> exc_info;
  std::optional<bool> stack_info;
};

// The per-level defaults of a configured logger: (exc_info, stack_info).
using LevelDefaults = std::function<std::pair<bool, bool>(int level)>;

// Captures the call stack as text, outermost frame first. Installed by the
// logging set-up; without one, records carry an empty stack text.
using StackCapturer = std::function<std::string()>;

// A named logger; one per name per process, living as long as the process.
// Dots in the name make the hierarchy. A record the logger accepts goes to its
// outputs in order and then, while each logger passed propagates, to the
// parents' outputs; the parents' levels and filters do not apply to it.
class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const noexcept { return name_; }
  Logger* parent() const noexcept { return parent_; }

  // The level set on this logger; LEVEL_NOTSET defers to the parents.
  int level() const;
  void set_level(int level);
  // The first level set on this logger or a parent; WARNING when none is.
  int effective_level() const;
  bool is_enabled_for(int level) const;

  bool propagate() const;
  void set_propagate(bool propagate);

  std::vector<std::shared_ptr<Handler>> handlers() const;
  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const std::shared_ptr<Handler>& handler);

  std::vector<std::shared_ptr<Filter>> filters() const;
  void add_filter(std::shared_ptr<Filter> filter);
  void remove_filter(const std::shared_ptr<Filter>& filter);

  void set_level_defaults(LevelDefaults defaults);

  void log(int level, std::string_view message, LogCallOptions options = {},
           std::source_location location = std::source_location::current());
  void debug(std::string_view message, LogCallOptions options = {},
             std::source_location location = std::source_location::current());
  void info(std::string_view message, LogCallOptions options = {},
            std::source_location location = std::source_location::current());
  void warning(std::string_view message, LogCallOptions options = {},
               std::source_location location = std::source_location::current());
  void error(std::string_view message, LogCallOptions options = {},
             std::source_location location = std::source_location::current());
  void critical(std::string_view message, LogCallOptions options = {},
                std::source_location location = std::source_location::current());

  // Hands an already built record to this logger's filters and outputs and on
  // up the propagating chain, as `log` does.
  void handle(LogRecord record);

 private:
  friend class LoggerRegistry;
  Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

  // What a record of this logger goes through. Replaced whole on every change,
  // so that a record takes the current one, under the lock, without a copy.
  struct Routing {
    std::vector<std::shared_ptr<Handler>> handlers;
    std::vector<std::shared_ptr<Filter>> filters;
    LevelDefaults defaults;
  };
  std::shared_ptr<const Routing> routing() const;
  template <typename Change>
  void change_routing(Change change);

  // Passes a record through the filters of `routing` (this logger's), which
  // may rewrite it, to the outputs of this logger and of the propagating chain
  // above it.
  void dispatch(LogRecord& record, const Routing& routing);

  const std::string name_;
  Logger* const parent_;
  mutable std::mutex mutex_;
  // Read by every logging call of this logger and its children: no lock.
  std::atomic<int> level_ = LEVEL_NOTSET;
  std::atomic<bool> propagate_ = true;
  std::shared_ptr<const Routing> routing_ = std::make_shared<const Routing>();
};

// The logger of that name, created with its ancestors on first use.
Logger& get_logger(std::string_view name);

// Installs the process-wide stack capturer used for records with stack info.
void set_stack_capturer(StackCapturer capturer);

// Flushes every output of every logger (before the process ends).
void flush_all_loggers();

}  // namespace zepra::common::log
