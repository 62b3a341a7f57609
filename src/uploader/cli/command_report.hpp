#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/log/logger.hpp"
#include "platform/process.hpp"
#include "uploader/cli/run_events.hpp"
#include "uploader/data/uploader_cli_args.hpp"

namespace zepra::uploader::cli {

// Remembers the last ERROR line of the logger it is added to (the last
// WARNING line when there was none): the cause of a stage whose code logs its
// reasons as it goes. Thread-safe.
class LastErrorLine : public common::log::Handler {
 public:
  // The line, and forgets it.
  std::string take();

 protected:
  void emit(const std::string&) override {}
  void emit_record(const common::log::LogRecord& record, const std::string& text) override;

 private:
  std::mutex mutex_;
  std::string error_;
  std::string warning_;
};

// The bootstrap command's account of a run: its own events (with --json, on
// standard output), its stages, what the engine's events said, the result
// event, the result file and the closing line's cause.
//
// The engine's events are passed on as they came, except its `result`, which
// the command's own `result` replaces (the engine's fields, the command's
// duration): a stream ends with one `result`, and after a failure holds one
// `error`.
class CommandReport {
 public:
  // `events` is null without --json; `errors` is the uploader logger's
  // LastErrorLine.
  CommandReport(const UploaderCLIArgs& args, std::shared_ptr<EventSink> events,
                std::shared_ptr<LastErrorLine> errors);

  // The `start` event: the versions of the command and of the updater and
  // the engine at these paths (null when not installed). Without events
  // nothing is read.
  void start(const std::filesystem::path& updater, const std::filesystem::path& engine);

  // Runs `step` as the stage `name` (its code is the stage's result): stage
  // events, and after a failure its cause, `action` and the last ERROR line
  // logged meanwhile (or `fallback`).
  int stage(std::string_view name, std::string_view action, const std::function<int()>& step);

  // The channel that the engine writes its events into: each line checked,
  // passed on, and its result and error kept.
  platform::LineChannel engine_channel();

  // The whole result of the engine that ended with `exit_code` (on POSIX only
  // its low 8 bits): its `result` event's, when it sent one that agrees.
  int engine_result(int exit_code);

  // Sets the cause of a failure that no stage gave (the engine's).
  void set_cause(std::string stage, std::string cause);
  const std::string& cause() const noexcept { return cause_; }
  // The name of `result` for the closing line and the `result` event:
  // "UNKNOWN" for an engine's exit code that its events did not confirm
  // (a killed engine's, or only its low 8 bits), else `result_name`.
  std::string name_of_result(int result) const;

  // The end: the `error` event of a failure of the command's own, the
  // `result` event and the result file (a failure to write it is logged and
  // does not change the result).
  void end(int result);

 private:
  void on_engine_line(std::string_view line, bool cut);

  const UploaderCLIArgs& args_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<LastErrorLine> errors_;
  const std::chrono::steady_clock::time_point started_;
  std::string stage_;
  std::string cause_;
  // Whether the cause came from the engine's error event (which was passed
  // on already).
  bool engine_cause_ = false;
  // Whether the run's result is an exit code of the engine that no result
  // event confirmed.
  bool unconfirmed_ = false;
  EngineReport engine_;
};

}  // namespace zepra::uploader::cli
