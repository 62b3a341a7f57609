#pragma once

// The events of a run as JSON Lines (`--json`; docs/events.md, checked by
// docs/events.schema.json): one JSON object per line, each with the format
// version, its kind, the program that wrote it and the time. The engine writes
// its events into the channel that the command hands it
// (EVENT_CHANNEL_VARIABLE), or to standard output when it runs alone; the
// command reads them, learns the engine's whole result code and cause from
// them, and passes them on beside its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"
#include "common/util/utc_clock.hpp"
#include "platform/child_channel.hpp"

namespace zepra::uploader::cli {

// The events' format version, in every event as "version". A change that a
// reader could trip over (a field removed or changed in meaning) gives a new
// number; new fields and new event kinds do not.
inline constexpr int EVENT_FORMAT_VERSION = 1;

// The variable of the engine's environment that names its event channel.
inline constexpr std::string_view EVENT_CHANNEL_VARIABLE = "ZEPRA_EVENT_CHANNEL";

// The longest event line the command takes from the engine.
inline constexpr std::size_t MAX_EVENT_LINE = 64 * 1024;

// The "source" of the events of each program.
inline constexpr std::string_view COMMAND_SOURCE = "command";
inline constexpr std::string_view ENGINE_SOURCE = "engine";

// The name of a result code in events and lines: the `UploaderResult`
// member's name, "INTERRUPTED" for 130 (the command's end after Ctrl+C while
// the updater ran), else "UNKNOWN".
std::string result_name(int code);

// What a whole run ended with: the `result` event and the result file.
struct RunResult {
  int result = 0;
  // The name to give instead of `result_name(result)` (an unconfirmed code).
  std::optional<std::string> result_name;
  std::optional<std::string> build_id;
  std::optional<std::string> studio_link;
  double duration_seconds = 0;
  // What a dry run found (the `plan` object); absent in a real run.
  std::optional<nlohmann::ordered_json> plan;
};

// The `result` object: result, result_name, exit_status (what the caller
// sees: the low 8 bits on POSIX, the whole code on Windows), build_id,
// studio_link, duration_seconds, plan.
nlohmann::ordered_json result_fields(const RunResult& run);

// Where a program writes its events. Every event is one line, written whole
// under a lock, so events of several threads never mix. A writer that fails
// (the reader is gone) ends the events; the run goes on.
class EventSink {
 public:
  // Writes one line (with its line break); false when it could not.
  using Writer = std::function<bool(std::string_view line)>;

  EventSink(std::string_view source, Writer writer, common::UtcClock clock = {});

  // Events on a C stream (standard output), flushed after each line.
  static std::shared_ptr<EventSink> to_stream(std::string_view source, std::FILE* stream);
  // Events into the channel that the command handed down.
  static std::shared_ptr<EventSink> to_channel(std::string_view source,
                                               platform::ChannelWriter channel);

  // Whether the events go to the command that started this program.
  bool to_command() const noexcept { return to_command_; }

  // Writes the event `kind` with `fields` behind "version", "event", "source"
  // and "time" (UTC, RFC 3339 with milliseconds).
  void emit(std::string_view kind,
            const nlohmann::ordered_json& fields = nlohmann::ordered_json::object());
  // Writes an event that another program made (already checked), unchanged.
  void relay(const nlohmann::ordered_json& event);

  void stage_started(std::string_view name);
  void stage_ended(std::string_view name, int result);
  void warning(std::string_view message);
  // `name` instead of `result_name(result)` when given.
  void error(int result, std::string_view stage, std::string_view message,
             std::optional<std::string> name = std::nullopt);
  void result(const RunResult& run);

 private:
  void write(const nlohmann::ordered_json& event);

  const std::string source_;
  const Writer writer_;
  const common::UtcClock clock_;
  bool to_command_ = false;
  std::mutex mutex_;
  bool broken_ = false;
};

// Replaces `path` with the `result` object of `run` (one JSON line), private
// to the user and all at once. Fails with std::system_error naming the file.
void write_result_file(const std::filesystem::path& path, const RunResult& run);

// "2024-05-01T09:30:00.250Z".
std::string event_time_text(common::UtcInstant when);

// A log output that turns WARNING records into `warning` events (the text as
// the log line has it, with its secrets masked).
class WarningEvents : public common::log::Handler {
 public:
  explicit WarningEvents(std::shared_ptr<EventSink> events) : events_(std::move(events)) {}

 protected:
  void emit(const std::string&) override {}
  void emit_record(const common::log::LogRecord& record, const std::string& text) override;

 private:
  std::shared_ptr<EventSink> events_;
};

// Progress events of an upload, at most one per `interval` while bytes and
// files go by (any thread), and the last state at `finish`. The clock is
// injected for tests.
class ProgressEvents {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ProgressEvents(std::shared_ptr<EventSink> events, std::size_t total_files,
                 std::uint64_t total_bytes, std::size_t done_files = 0, Clock clock = {},
                 std::chrono::milliseconds interval = std::chrono::milliseconds(500));

  void add_bytes(std::uint64_t bytes);
  void file_done();
  // The last state, once.
  void finish();

 private:
  void maybe_emit(bool last);

  std::shared_ptr<EventSink> events_;
  const std::size_t total_files_;
  const std::uint64_t total_bytes_;
  const Clock clock_;
  const std::chrono::milliseconds interval_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::size_t files_;
  std::uint64_t bytes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
  bool finished_ = false;
};

// An event line of the engine, checked before the command passes it on or
// believes it: one JSON object of at most MAX_EVENT_LINE bytes, nested at most
// 8 deep, with "version" EVENT_FORMAT_VERSION, a known "event" and "source"
// "engine"; `result` and `error` events must carry an integer "result".
// Absent, with `problem` set, for anything else.
std::optional<nlohmann::ordered_json> read_engine_event(std::string_view line,
                                                        std::string* problem = nullptr);

// What the command learned from the engine's events.
struct EngineReport {
  std::optional<nlohmann::ordered_json> result;  // the `result` event
  std::optional<nlohmann::ordered_json> error;   // the last `error` event
  std::size_t refused_lines = 0;
};

}  // namespace zepra::uploader::cli
