#pragma once

// Reading the JSON Lines of --json in tests, and checking them against the
// schema in docs/ with an independent validator (python3-jsonschema).

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zepra::test {

// The lines of `text` as JSON values; a line that is no JSON fails the test
// and is left out.
std::vector<nlohmann::json> event_lines(const std::string& text);

// What docs/events.schema.json finds wrong in `text` (JSON Lines), one
// problem per line; "" when every line is a valid event.
std::string event_schema_problems(const std::string& text);

// Each event as "<source> <event>", with " <name> <state>" for stages: the
// order of a run at a glance. Progress and warning events are left out (how
// many come depends on the machine).
std::vector<std::string> event_outline(const std::vector<nlohmann::json>& events);

// The events of kind `kind`.
std::vector<nlohmann::json> events_of(const std::vector<nlohmann::json>& events,
                                      const std::string& kind);

}  // namespace zepra::test
