#include "uploader/cli/command_report.hpp"

#include <utility>

#include "common/util/error.hpp"
#include "common/util/version.hpp"
#include "uploader/core/constants.hpp"

namespace zepra::uploader::cli {
namespace {

using nlohmann::ordered_json;

common::log::Logger& logger() { return common::log::get_logger(UPLOADER_LOGGER_NAME); }

// Lines of the engine that are no event it may send are named this often at
// most.
constexpr std::size_t REFUSED_LINES_NAMED = 3;

ordered_json text_or_null(const std::string& text) {
  return text.empty() ? ordered_json(nullptr) : ordered_json(text);
}

std::optional<std::string> text_field(const ordered_json& event, const char* key) {
  const auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string LastErrorLine::take() {
  const std::lock_guard lock(mutex_);
  std::string line = error_.empty() ? std::move(warning_) : std::move(error_);
  error_.clear();
  warning_.clear();
  return line;
}

void LastErrorLine::emit_record(const common::log::LogRecord& record, const std::string&) {
  if (record.levelno < common::log::LEVEL_WARNING) return;
  const std::lock_guard lock(mutex_);
  (record.levelno >= common::log::LEVEL_ERROR ? error_ : warning_) = record.message;
}

CommandReport::CommandReport(const UploaderCLIArgs& args, std::shared_ptr<EventSink> events,
                             std::shared_ptr<LastErrorLine> errors)
    : args_(args),
      events_(std::move(events)),
      errors_(std::move(errors)),
      started_(std::chrono::steady_clock::now()) {}

void CommandReport::start(const std::filesystem::path& updater,
                          const std::filesystem::path& engine) {
  if (!events_) return;
  const auto installed = [](const std::filesystem::path& program) {
    std::error_code ec;
    return std::filesystem::is_regular_file(program, ec)
               ? text_or_null(common::get_version_from_file(program))
               : ordered_json(nullptr);
  };
  events_->emit("start", {{"versions",
                           {{"command", common::get_version()},
                            {"updater", installed(updater)},
                            {"engine", installed(engine)}}},
                          {"environment", std::string(common::to_string(args_.env()))},
                          {"game_id", args_.game_id()},
                          {"dry_run", args_.dry_run()}});
}

int CommandReport::stage(std::string_view name, std::string_view action,
                         const std::function<int()>& step) {
  if (events_) events_->stage_started(name);
  if (errors_) errors_->take();
  const int result = step();
  if (result != 0 && cause_.empty()) {
    const std::string line = errors_ ? errors_->take() : std::string();
    set_cause(std::string(name),
              std::string(action) + ": " + (line.empty() ? "result " + result_name(result) : line));
  }
  if (events_) events_->stage_ended(name, result);
  return result;
}

void CommandReport::set_cause(std::string stage, std::string cause) {
  stage_ = std::move(stage);
  cause_ = std::move(cause);
}

platform::LineChannel CommandReport::engine_channel() {
  return platform::LineChannel{
      .variable = std::string(EVENT_CHANNEL_VARIABLE),
      .on_line = [this](std::string_view line, bool cut) { on_engine_line(line, cut); },
      .max_line = MAX_EVENT_LINE};
}

void CommandReport::on_engine_line(std::string_view line, bool cut) {
  // Called by the process layer, which must not see an exception.
  try {
    std::string problem = "the line is longer than allowed";
    std::optional<ordered_json> event;
    if (!cut) event = read_engine_event(line, &problem);
    if (!event) {
      if (++engine_.refused_lines <= REFUSED_LINES_NAMED) {
        logger().warning("Ignored a line of the engine's events: " + problem);
      }
      return;
    }
    const std::string kind = (*event)["event"];
    if (kind == "result") {
      engine_.result = std::move(*event);
      return;
    }
    if (kind == "error") engine_.error = *event;
    if (events_) events_->relay(*event);
  } catch (const std::exception& error) {
    ++engine_.refused_lines;
    logger().warning("Ignored a line of the engine's events: " + common::describe_error(error));
  }
}

int CommandReport::engine_result(int exit_code) {
  int result = exit_code;
  unconfirmed_ = true;
  if (engine_.result) {
    const int reported = (*engine_.result)["result"].get<int>();
    // A POSIX exit status keeps the low 8 bits; Windows gives the whole code.
    if (reported == exit_code || (reported & 0xFF) == (exit_code & 0xFF)) {
      result = reported;
      unconfirmed_ = false;
    } else {
      logger().warning("The engine reported result " + std::to_string(reported) +
                       " but ended with exit code " + std::to_string(exit_code) +
                       "; the exit code counts");
    }
  }
  if (result != 0 && cause_.empty()) {
    if (engine_.error && (*engine_.error)["result"] == result) {
      set_cause(text_field(*engine_.error, "stage").value_or(""),
                text_field(*engine_.error, "message").value_or("result " + result_name(result)));
      engine_cause_ = true;
    } else {
      set_cause("engine", "ZEPRA Uploader CLI Core ended with exit code " +
                              std::to_string(exit_code) +
                              " and reported no cause (its log has what it wrote)");
    }
  }
  return result;
}

std::string CommandReport::name_of_result(int result) const {
  return unconfirmed_ && result != 0 ? std::string("UNKNOWN") : cli::result_name(result);
}

void CommandReport::end(int result) {
  RunResult run{.result = result, .result_name = name_of_result(result)};
  run.duration_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // The engine's account of the build, when its result is the run's.
  if (engine_.result && (*engine_.result)["result"] == result) {
    const ordered_json& reported = *engine_.result;
    run.build_id = text_field(reported, "build_id");
    run.studio_link = text_field(reported, "studio_link");
    if (const auto plan = reported.find("plan"); plan != reported.end() && plan->is_object()) {
      run.plan = *plan;
    }
  }
  if (events_) {
    if (result != 0 && !engine_cause_) {
      events_->error(result, stage_, cause_.empty() ? "result " + result_name(result) : cause_,
                     name_of_result(result));
    }
    events_->result(run);
  }
  if (args_.result_file()) {
    try {
      write_result_file(*args_.result_file(), run);
    } catch (const std::exception& error) {
      logger().error("Failed to write the result file: " + common::describe_error(error));
    }
  }
}

}  // namespace zepra::uploader::cli
