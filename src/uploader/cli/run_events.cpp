/*
 * Builds the events of a run as JSON lines and checks the lines that come from the engine. The
 * event methods of EventSink collect their fields and pass them to emit, which puts the common
 * fields in front; relay skips that step, and both end in write, which hands the finished line to
 * the writer under a lock. WarningEvents and ProgressEvents feed a shared sink from log records
 * and from transfer counts. read_engine_event works the other way: it parses a line and returns an
 * event fit for relay, or a reason for refusing it.
 */
#include "uploader/cli/run_events.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

#include "platform/interrupt.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "uploader/core/uploader_result.hpp"

namespace zepra::uploader::cli {
namespace {

using nlohmann::ordered_json;

// The kinds that read_engine_event accepts. A kind that is not listed here is refused, so a new
// engine event needs an entry.
constexpr std::array<std::string_view, 6> EVENT_KINDS = {"start",   "stage", "progress",
                                                         "warning", "error", "result"};
constexpr std::size_t MAX_EVENT_DEPTH = 8;

// Rounds to the nearest multiple of `step`: 12.34567 with step 0.001 gives about 12.346.
double rounded(double value, double step) { return std::round(value / step) * step; }

}  // namespace

// Every code gets a name, so callers need not check the code first. The UploaderResult members
// take precedence over the interrupt code.
std::string result_name(int code) {
  if (const auto member = uploader_result_from_int(code)) return std::string(name_of(*member));
  if (code == platform::INTERRUPTED_EXIT_CODE) return "INTERRUPTED";
  return "UNKNOWN";
}

// Optional values that are absent become null, so the object has the same keys for every run, and
// ordered_json keeps them in the order given here.
ordered_json result_fields(const RunResult& run) {
  return ordered_json{
      {"result", run.result},
      {"result_name", run.result_name.value_or(result_name(run.result))},
      {"exit_status", platform::visible_exit_status(run.result)},
      {"build_id", run.build_id ? ordered_json(*run.build_id) : ordered_json(nullptr)},
      {"studio_link", run.studio_link ? ordered_json(*run.studio_link) : ordered_json(nullptr)},
      {"duration_seconds", rounded(run.duration_seconds, 0.001)},
      {"plan", run.plan ? *run.plan : ordered_json(nullptr)}};
}

std::string event_time_text(common::UtcInstant when) {
  using namespace std::chrono;
  // Flooring first to milliseconds and then to days leaves a remainder from midnight on that is
  // never negative, even before 1970. For 09:30:00.250 it is 34200250 ms, which hh_mm_ss splits
  // into 9, 30, 0 and 250.
  const auto millis = floor<milliseconds>(when);
  const auto day = floor<days>(millis);
  const year_month_day date(day);
  const hh_mm_ss<milliseconds> time(millis - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()),
                int(time.subseconds().count()));
  return text;
}

EventSink::EventSink(std::string_view source, Writer writer, common::UtcClock clock)
    : source_(source), writer_(std::move(writer)), clock_(std::move(clock)) {}

// The sink keeps only the pointer, so the stream must stay open as long as events are written.
std::shared_ptr<EventSink> EventSink::to_stream(std::string_view source, std::FILE* stream) {
  return std::make_shared<EventSink>(source, [stream](std::string_view line) {
    const bool written = std::fwrite(line.data(), 1, line.size(), stream) == line.size();
    // The flush stands first so that it also runs after a short write. Buffered output may fail
    // only at the flush, so both results count.
    return std::fflush(stream) == 0 && written;
  });
}

std::shared_ptr<EventSink> EventSink::to_channel(std::string_view source,
                                                 platform::ChannelWriter channel) {
  // std::function needs a callable that can be copied; through the shared pointer all copies write
  // to the one channel.
  auto shared = std::make_shared<platform::ChannelWriter>(std::move(channel));
  auto sink = std::make_shared<EventSink>(
      source, [shared](std::string_view line) { return !shared->write_all(line); });
  // Set before the sink is handed out, because to_command reads the flag without the lock.
  sink->to_command_ = true;
  return sink;
}

// The file holds the bare result object, without the version, event, source and time that emit
// puts before the same fields in the event.
void write_result_file(const std::filesystem::path& path, const RunResult& run) {
  platform::replace_private_file(
      path, result_fields(run).dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n");
}

void EventSink::emit(std::string_view kind, const ordered_json& fields) {
  ordered_json event = {{"version", EVENT_FORMAT_VERSION},
                        {"event", kind},
                        {"source", source_},
                        {"time", event_time_text(common::read_clock(clock_))}};
  // Assignment by key replaces a value that is already there, so `fields` must not use the names
  // version, event, source or time unless it means to override them.
  for (const auto& [key, value] : fields.items()) event[key] = value;
  write(event);
}

void EventSink::relay(const ordered_json& event) { write(event); }

void EventSink::write(const ordered_json& event) {
  // Invalid UTF-8 (a file name in a message) becomes U+FFFD rather than
  // ending the events.
  std::string line = event.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  line += '\n';
  // The line is built before the lock is taken, so threads wait only for the writing itself.
  // broken_ is read and set under the lock and is not reset: after one failed write the sink stays
  // silent.
  const std::lock_guard lock(mutex_);
  if (broken_) return;
  broken_ = !writer_(line);
}

void EventSink::stage_started(std::string_view name) {
  emit("stage", {{"name", name}, {"state", "started"}});
}

void EventSink::stage_ended(std::string_view name, int result) {
  emit("stage", {{"name", name},
                 {"state", "ended"},
                 {"result", result},
                 {"result_name", result_name(result)}});
}

void EventSink::warning(std::string_view message) { emit("warning", {{"message", message}}); }

void EventSink::error(int result, std::string_view stage, std::string_view message,
                      std::optional<std::string> name) {
  emit("error", {{"result", result},
                 {"result_name", name.value_or(result_name(result))},
                 {"stage", stage.empty() ? ordered_json(nullptr) : ordered_json(stage)},
                 {"message", message}});
}

void EventSink::result(const RunResult& run) { emit("result", result_fields(run)); }

void WarningEvents::emit_record(const common::log::LogRecord& record, const std::string&) {
  // An exact match, not a threshold: records above WARNING give no event here.
  if (record.levelno == common::log::LEVEL_WARNING) events_->warning(record.message);
}

// The class must declare clock_ before start_, because members are initialised in the order of
// declaration and start_ calls clock_. `done_files` raises only the file count; the bytes start at
// 0.
ProgressEvents::ProgressEvents(std::shared_ptr<EventSink> events, std::size_t total_files,
                               std::uint64_t total_bytes, std::size_t done_files, Clock clock,
                               std::chrono::milliseconds interval)
    : events_(std::move(events)),
      total_files_(total_files),
      total_bytes_(total_bytes),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      interval_(interval),
      start_(clock_()),
      files_(done_files) {}

// The event is sent while the lock is held, so progress events leave in the order of their counts.
// The sink takes its own lock inside this one; a writer must therefore not call back into this
// object.
void ProgressEvents::add_bytes(std::uint64_t bytes) {
  const std::lock_guard lock(mutex_);
  bytes_ += bytes;
  maybe_emit(false);
}

void ProgressEvents::file_done() {
  const std::lock_guard lock(mutex_);
  ++files_;
  maybe_emit(false);
}

void ProgressEvents::finish() {
  const std::lock_guard lock(mutex_);
  if (finished_) return;
  // Set before the last event goes out. Later calls to add_bytes or file_done still count, but
  // send nothing.
  finished_ = true;
  maybe_emit(true);
}

// The caller must hold mutex_. `last` passes both the finished check and the interval.
void ProgressEvents::maybe_emit(bool last) {
  if (finished_ && !last) return;
  const auto now = clock_();
  // With an interval of 500 ms, calls at 0, 200 and 600 ms send the first and the third. Nothing
  // is lost by skipping, as each event carries running totals and not differences.
  if (!last && last_ && now - *last_ < interval_) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // The average since construction, not the current speed: 10000000 bytes after 4 s give 2500000.
  // Zero elapsed time gives 0 instead of a division by zero.
  const double rate = seconds > 0 ? static_cast<double>(bytes_) / seconds : 0;
  // Bytes sent again after a retried request count twice here, so the
  // figure is bounded by the total.
  events_->emit("progress", {{"files_done", files_},
                             {"files_total", total_files_},
                             {"bytes_done", std::min(bytes_, total_bytes_)},
                             {"bytes_total", total_bytes_},
                             {"bytes_per_second", std::round(rate)}});
}

// The checks build on each other: find is used only once the value is known to be an object, and
// the first failure decides the text in `problem`.
std::optional<ordered_json> read_engine_event(std::string_view line, std::string* problem) {
  auto refuse = [problem](std::string why) -> std::optional<ordered_json> {
    if (problem) *problem = std::move(why);
    return std::nullopt;
  };
  // Tested before the parse, so an overlong line costs no parsing. A line of exactly
  // MAX_EVENT_LINE bytes passes.
  if (line.size() > MAX_EVENT_LINE) return refuse("the line is longer than allowed");
  bool too_deep = false;
  const ordered_json::parser_callback_t depth_check =
      [&too_deep](int depth, ordered_json::parse_event_t, ordered_json&) {
        if (static_cast<std::size_t>(depth) > MAX_EVENT_DEPTH) too_deep = true;
        return !too_deep;
      };
  // With false as the last argument, bad syntax gives a discarded value instead of an exception.
  ordered_json event = ordered_json::parse(line, depth_check, false);
  // Tested first, because a refusal by the callback also spoils the parsed value, and a later
  // check would then give the wrong reason.
  if (too_deep) return refuse("the event is nested too deep");
  if (event.is_discarded()) return refuse("the line is no JSON");
  if (!event.is_object()) return refuse("the event is no JSON object");
  const auto version = event.find("version");
  // The type is tested as well as the value, so 1.0 and "1" are both refused.
  if (version == event.end() || !version->is_number_integer() ||
      version->get<std::int64_t>() != EVENT_FORMAT_VERSION) {
    return refuse("the event has no version " + std::to_string(EVENT_FORMAT_VERSION));
  }
  const auto kind = event.find("event");
  if (kind == event.end() || !kind->is_string() ||
      std::find(EVENT_KINDS.begin(), EVENT_KINDS.end(), kind->get<std::string>()) ==
          EVENT_KINDS.end()) {
    return refuse("the event is of no known kind");
  }
  const auto source = event.find("source");
  if (source == event.end() || *source != ENGINE_SOURCE) {
    return refuse("the event is not the engine's");
  }
  if (*kind == "result" || *kind == "error") {
    const auto result = event.find("result");
    // Unsigned values are compared as unsigned: 18446744073709551615 read as a signed number would
    // become -1 and pass the range test. After this check the result fits an int.
    if (result == event.end() || !result->is_number_integer() ||
        (result->is_number_unsigned()
             ? result->get<std::uint64_t>() > INT_MAX
             : result->get<std::int64_t>() < INT_MIN || result->get<std::int64_t>() > INT_MAX)) {
      return refuse("the event has no integer result");
    }
    // Both fields may be missing, but one that is present must be a string; null is refused too.
    for (const char* text : {"message", "result_name"}) {
      const auto field = event.find(text);
      if (field != event.end() && !field->is_string()) {
        return refuse(std::string("the event's ") + text + " is no text");
      }
    }
  }
  return event;
}

}  // namespace zepra::uploader::cli
