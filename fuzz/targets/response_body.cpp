// The response handlers on an HTTP status (the first two bytes) and a body.

#include "common/util/error.hpp"
#include "common/util/http_request/response_handler.hpp"
#include "fuzz_support.hpp"

using namespace zepra::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int status = 100 + (data[0] | (data[1] << 8)) % 500;
  const std::string_view body = zepra::fuzz::as_text(data + 2, size - 2);
  const SensitiveKeys sensitive = {{"password"}, {"access_token", {.display_length = 4}}};
  try {
    handle_zumbra_api_code_message_value("fuzz", status, body, sensitive);
  } catch (const ValueError&) {  // a code that is no integer
  }
  try {
    handle_zumbra_api_result_message_value("fuzz", status, body);
  } catch (const ValueError&) {
  }
  try {
    handle_zumbra_api_code_message("fuzz", status, body, sensitive);
  } catch (const ValueError&) {
  }
  parse_zumbra_api_response_body(body, "code", "message", "value", sensitive);
  return 0;
}
