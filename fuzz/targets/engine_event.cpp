// An event line of the engine as the command reads it from the channel: taken
// or refused with a reason, never a crash; what is taken is an object of the
// engine with this version, a known kind and (for results and errors) an int
// result, and it can be written again as valid UTF-8 JSON.

#include <climits>
#include <string>

#include "fuzz_support.hpp"
#include "uploader/cli/run_events.hpp"

using namespace zepra::uploader::cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = zepra::fuzz::as_text(data, size);
  std::string problem;
  const auto event = read_engine_event(line, &problem);
  zepra::fuzz::expect(event.has_value() == problem.empty());
  if (!event) return 0;
  zepra::fuzz::expect(event->is_object());
  zepra::fuzz::expect(event->at("version") == EVENT_FORMAT_VERSION);
  zepra::fuzz::expect(event->at("source") == ENGINE_SOURCE);
  const std::string kind = event->at("event");
  if (kind == "result" || kind == "error") {
    const long long result = event->at("result").get<long long>();
    zepra::fuzz::expect(result >= INT_MIN && result <= INT_MAX);
    result_name(static_cast<int>(result));
  }
  event->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return 0;
}
