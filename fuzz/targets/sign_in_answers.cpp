// The answers of the sign-in and client policy calls, read as the calls read
// them: the first byte picks the answer (sign-in or refresh, client policy),
// the rest is the body.

#include "common/data/qzt_info.hpp"
#include "common/data/sign_in_info.hpp"
#include "common/util/error.hpp"
#include "common/util/http_request/response_handler.hpp"
#include "fuzz_support.hpp"

using namespace zepra::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = zepra::fuzz::as_text(data + 1, size - 1);
  const bool policy = data[0] % 2 == 1;
  static const SensitiveKeys token_keys = {{"access_token"}, {"refresh_token"}};
  ZumbraResponse handled;
  try {
    handled = policy ? handle_zumbra_api_response("fuzz", 200, body, "res_code", "res_message",
                                                  "res_data")
                     : handle_zumbra_api_code_message_value("fuzz", 200, body, token_keys);
  } catch (const ValueError&) {  // a code that is no integer; the retry executor's
    return 0;
  }
  if (!handled.value) return 0;
  const nlohmann::ordered_json value = handled.value->to_json();
  try {
    if (policy) {
      QZTInfo::from_json(value);
    } else {
      const SignInInfo info = SignInInfo::from_json(value);
      zepra::fuzz::expect(info.access_token() != nullptr);
      zepra::fuzz::expect(info.access_token()->to_string() == "********");
    }
  } catch (const Error&) {  // what the calls log as an unreadable answer
  }
  return 0;
}
