// The events of a run: how they are written (EventSink, progress pacing, the
// result object and file) and what the command believes of the engine's lines.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/event_lines.hpp"
#include "support/temp_dir.hpp"
#include "uploader/cli/command_report.hpp"
#include "uploader/cli/run_events.hpp"

namespace zepra::uploader::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// A sink whose lines land in `lines`, at a fixed instant.
std::shared_ptr<EventSink> sink_into(std::string& lines) {
  // The writer holds `lines` by reference, so the string must outlive the sink. The clock is fixed
  // at a quarter second, which binary floating point holds exactly, so the expected time text ends
  // in exactly .250Z.
  return std::make_shared<EventSink>(
      ENGINE_SOURCE,
      [&lines](std::string_view line) {
        lines += line;
        // True tells the sink that the line was written; after a false it would stop calling the
        // writer.
        return true;
      },
      [] { return common::instant_from_unix_seconds(1714555800.25); });
}

TEST(EventSinkTest, EventsCarryTheCommonFieldsAndValidAgainstTheSchema) {
  std::string lines;
  const auto events = sink_into(lines);
  events->emit("start", {{"versions", {{"engine", "1.2.3.4"}}},
                         {"environment", "LIVE"},
                         {"game_id", "g"},
                         {"dry_run", false}});
  events->stage_started("sign_in");
  events->stage_ended("sign_in", 10101);
  // The byte 0xFF can't occur in UTF-8, and JSON text must be UTF-8. The sink puts U+FFFD in its
  // place (the bytes EF BF BD), so the event is still written.
  events->warning(std::string("a name that is not UTF-8: \xFF"));
  events->error(10101, "sign_in", "sign in: HTTP 503");
  events->result({.result = 10101, .duration_seconds = 1.23456});
  EXPECT_EQ(test::event_schema_problems(lines), "") << lines;
  const auto parsed = test::event_lines(lines);
  // Six calls give six lines, in call order: start at 0, the stage's two at 1 and 2, warning at 3,
  // error at 4, result at 5. The indexes below rest on this, so a size mismatch must end the test
  // here.
  ASSERT_EQ(parsed.size(), 6u);
  // The common fields first, in this order.
  EXPECT_EQ(
      lines.substr(0, lines.find('\n')),
      R"({"version":1,"event":"start","source":"engine","time":"2024-05-01T09:30:00.250Z",)"
      R"("versions":{"engine":"1.2.3.4"},"environment":"LIVE","game_id":"g","dry_run":false})");
  EXPECT_EQ(parsed[2]["result_name"], "AUTH_MANAGER_SIGN_IN_RETRY_COUNT_EXCEEDED");
  EXPECT_EQ(parsed[3]["message"], "a name that is not UTF-8: \xEF\xBF\xBD");
  // A process's exit status can hold less than the full result (POSIX passes on only 8 bits), so
  // the expected value comes from the platform's own helper.
  EXPECT_EQ(parsed[5]["exit_status"], platform::visible_exit_status(10101));
  // Durations are rounded to three decimals: 1.23456 becomes 1.235, where cutting off would give
  // 1.234.
  EXPECT_EQ(parsed[5]["duration_seconds"], 1.235);
}

TEST(EventSinkTest, AWriterThatFailedEndsTheEvents) {
  int writes = 0;
  // The increment always runs and the whole expression is always false: each call is counted and
  // reported as failed.
  EventSink events(COMMAND_SOURCE, [&writes](std::string_view) { return ++writes > 1 && false; });
  events.warning("one");
  events.warning("two");
  EXPECT_EQ(writes, 1);
}

TEST(EventSinkTest, ResultNamesAndTimes) {
  EXPECT_EQ(result_name(0), "OK");
  EXPECT_EQ(result_name(3302), "COMPLETE_MULTIPART_CANNOT_RETRY_REQUEST");
  EXPECT_EQ(result_name(130), "INTERRUPTED");
  EXPECT_EQ(result_name(12345), "UNKNOWN");
  EXPECT_EQ(event_time_text(common::instant_from_unix_seconds(0)), "1970-01-01T00:00:00.000Z");
  // Milliseconds are cut off, not rounded: .9999 stays .999 and does not carry into the next
  // second. The date is the leap day of a century year.
  EXPECT_EQ(event_time_text(common::instant_from_unix_seconds(951782400.9999)),
            "2000-02-29T00:00:00.999Z");
}

// At most one progress event per interval, whatever the callbacks; the last
// state once at the end, and nothing after it.
TEST(ProgressEventsTest, PacedByTheInjectedClock) {
  std::string lines;
  auto now = std::chrono::steady_clock::time_point{};
  // The clock reads `now` by reference, so `at` moves the time that the pacing sees and the test
  // never sleeps.
  ProgressEvents progress(sink_into(lines), 2, 1000, 0, [&now] { return now; });
  const auto at = [&now](int millis) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(millis);
  };
  at(0);
  progress.add_bytes(100);  // the first one goes out
  // 499 ms after the first event is still inside the interval: these bytes and the finished file
  // are only counted, and go out with the event at 500.
  at(499);
  progress.add_bytes(100);
  progress.file_done();
  at(500);
  progress.add_bytes(1500);  // counted twice after retries: bounded by the total
  // Only 200 ms after the last event, so this file shows up first in the closing event.
  at(700);
  progress.file_done();
  at(1000);
  progress.finish();
  progress.finish();
  progress.add_bytes(1);
  const auto events = test::event_lines(lines);
  ASSERT_EQ(events.size(), 3u) << lines;
  EXPECT_EQ(events[0]["bytes_done"], 100);
  EXPECT_EQ(events[1]["bytes_done"], 1000);
  EXPECT_EQ(events[1]["files_done"], 1);
  // The rate uses the unbounded count since time 0: 100 + 100 + 1500 = 1700 bytes in 0.5 s is
  // 3400, although `bytes_done` stops at 1000. At the end the same 1700 bytes over 1 s give 1700.
  EXPECT_EQ(events[1]["bytes_per_second"], 3400);
  EXPECT_EQ(events[2]["files_done"], 2);
  EXPECT_EQ(events[2]["bytes_per_second"], 1700);
  EXPECT_EQ(test::event_schema_problems(lines), "");
}

TEST(ResultFileTest, HoldsTheResultObjectAndIsTheOwnersAlone) {
  test::TempDir dir;
  const fs::path file = dir / "result.json";
  write_result_file(file, {.result = 0,
                           .build_id = "B7",
                           .studio_link = "https://studio.example/B7",
                           .duration_seconds = 2});
  // Compared as parsed JSON, so key order and spacing don't matter, but a missing key does: an
  // unset plan must be written as null.
  EXPECT_EQ(json::parse(test::read_file(file)),
            json::parse(R"({"result": 0, "result_name": "OK", "exit_status": 0, "build_id": "B7",
                            "studio_link": "https://studio.example/B7", "duration_seconds": 2.0,
                            "plan": null})"));
#if !defined(_WIN32)
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  // Replaced whole by the next run.
  write_result_file(file, {.result = 3202});
  // Bytes left over from a longer first object would make this parse throw.
  EXPECT_EQ(json::parse(test::read_file(file))["result"], 3202);
  // The parent folder is not created; the failure reaches the caller as an exception.
  EXPECT_THROW(write_result_file(dir / "missing" / "result.json", {}), std::system_error);
}

// What the command takes from the engine's channel, and what it refuses.
TEST(EngineEventTest, OnlyTheEnginesEventsOfThisVersionAreBelieved) {
  // The brackets balance, so the line is valid JSON and only its depth can get it refused.
  const std::string deep = std::string(9, '[') + std::string(9, ']');
  // The expected texts also fix the order of the checks: the overlong line is all spaces and no
  // JSON either, yet its length is what gets reported. The result 4294967296 is 2^32, which would
  // turn into 0, the code of OK, if it were cut to 32 bits.
  const struct {
    const char* name;
    std::string line;
    const char* problem;  // nullptr: accepted
  } cases[] = {
      {"result", R"({"version":1,"event":"result","source":"engine","result":3202})", nullptr},
      {"warning", R"({"version":1,"event":"warning","source":"engine","message":"m"})", nullptr},
      {"not JSON", "ZEPRAUploaderCLICore (stand-in): nothing uploaded", "the line is no JSON"},
      {"not an object", "[1, 2]", "the event is no JSON object"},
      {"no version", R"({"event":"result","source":"engine","result":0})",
       "the event has no version 1"},
      {"another version", R"({"version":2,"event":"result","source":"engine","result":0})",
       "the event has no version 1"},
      {"version as text", R"({"version":"1","event":"result","source":"engine","result":0})",
       "the event has no version 1"},
      {"unknown kind", R"({"version":1,"event":"shell","source":"engine"})",
       "the event is of no known kind"},
      {"the command's", R"({"version":1,"event":"result","source":"command","result":0})",
       "the event is not the engine's"},
      {"result as text", R"({"version":1,"event":"result","source":"engine","result":"0"})",
       "the event has no integer result"},
      {"result beyond an int",
       R"({"version":1,"event":"error","source":"engine","result":4294967296,"message":"m"})",
       "the event has no integer result"},
      {"message not text",
       R"({"version":1,"event":"error","source":"engine","result":5,"message":{"a":1}})",
       "the event's message is no text"},
      {"nested too deep", R"({"version":1,"event":"warning","source":"engine","x":)" + deep + "}",
       "the event is nested too deep"},
      {"too long", std::string(MAX_EVENT_LINE + 1, ' '), "the line is longer than allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string problem;
    const auto event = read_engine_event(c.line, &problem);
    EXPECT_EQ(event.has_value(), c.problem == nullptr);
    if (c.problem) {
      EXPECT_EQ(problem, c.problem);
    }
  }
}

TEST(LastErrorLineTest, TheLastErrorWinsOverWarnings) {
  auto& logger = common::log::get_logger("PyTrellon.Test.LastErrorLine");
  // The test keeps its own pointer, since it reads the handler directly while the logger feeds it.
  auto errors = std::make_shared<LastErrorLine>();
  logger.add_handler(errors);
  logger.set_level(common::log::LEVEL_INFO);
  logger.warning("a warning");
  logger.error("the error");
  logger.warning("a later warning");
  EXPECT_EQ(errors->take(), "the error");
  logger.info("information");
  logger.warning("only a warning");
  // This passes only because the first `take` also cleared the stored error, which would otherwise
  // still win over the warning.
  EXPECT_EQ(errors->take(), "only a warning");
  EXPECT_EQ(errors->take(), "");
  // The logger is held by reference and outlives this test, so the handler has to be detached by
  // hand.
  logger.remove_handler(errors);
}

}  // namespace
}  // namespace zepra::uploader::cli
