/*
 * Turns the JSON Lines output of a program into values that a test can compare. event_lines does
 * the parsing, and event_outline and events_of work on its result; event_schema_problems takes the
 * raw text instead and hands it to a Python validator.
 */
#include "support/event_lines.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace zepra::test {

std::vector<nlohmann::json> event_lines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack its line break; it then runs to the end of the text, and start moves
    // past it, which ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // With exceptions turned off, a bad line comes back as a discarded value, so the lines after
    // it are still read.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded()) {
      ADD_FAILURE() << "not a JSON line: " << line;
      continue;
    }
    out.push_back(std::move(event));
  }
  return out;
}

std::string event_schema_problems(const std::string& text) {
#if defined(_WIN32)
  // The validator is a Linux program; the Linux runs check the same events.
  (void)text;
  return {};
#else
  platform::ProcessOptions options;
  options.capture_output = true;
  options.input = text;
  const auto result = platform::run_process(
      {"/usr/bin/python3", std::string(ZEPRA_SOURCE_DIR) + "/tests/support/validate_events.py",
       std::string(ZEPRA_SOURCE_DIR) + "/docs/events.schema.json"},
      options);
  // Exit code 0 alone means valid; any other code returns both output streams, so a validator that
  // could not run is reported too.
  if (result.exit_code == 0) return {};
  return result.standard_output + result.standard_error;
#endif
}

std::vector<std::string> event_outline(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    const std::string kind = event.value("event", "");
    if (kind == "progress" || kind == "warning") continue;
    std::string line = event.value("source", "") + " " + kind;
    // An event with source "a", name "b" and state "c" becomes "a stage b c"; a missing field
    // leaves its place empty.
    if (kind == "stage") line += " " + event.value("name", "") + " " + event.value("state", "");
    out.push_back(line);
  }
  return out;
}

std::vector<nlohmann::json> events_of(const std::vector<nlohmann::json>& events,
                                      const std::string& kind) {
  std::vector<nlohmann::json> out;
  for (const auto& event : events) {
    if (event.value("event", "") == kind) out.push_back(event);
  }
  return out;
}

}  // namespace zepra::test
