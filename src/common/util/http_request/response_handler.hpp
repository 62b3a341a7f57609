#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/data/masked_str.hpp"
#include "common/data/request_value.hpp"

namespace zepra::common {

// A response key whose string values are masked wherever they occur, with the
// options of their `MaskedStr`.
struct SensitiveKey {
  std::string key;
  MaskOptions options = {};
};
using SensitiveKeys = std::vector<SensitiveKey>;

// A body read by the platform's convention. `code` is the entry under the
// code key as it was; `value` is absent when no value key was asked for or the
// body lacked it. String values under sensitive keys are `MaskedStr`s.
struct ZumbraResponseBody {
  RequestValue code;
  std::string message;
  std::optional<RequestValue> value;
};

// A handled answer: the code as an integer (absent after a failure status or
// an unusable body), the message ("" when none) and the value.
struct ZumbraResponse {
  std::optional<std::int64_t> code;
  std::string message;
  std::optional<RequestValue> value;
};

// Parses `response_body` and logs it with sensitive fields masked. Absent when
// the body is no JSON (ERROR "Failed to parse response body: <error>") or has
// no `code_key` (WARNING "Code key `<code_key>` is not found in response
// body"); a JSON body that is not a map counts as lacking the code key. A
// missing `value_key` only warns ("Value key `<value_key>` is not found in
// response body") and leaves the value absent.
std::optional<ZumbraResponseBody> parse_zumbra_api_response_body(
    std::string_view response_body, std::string_view code_key,
    std::optional<std::string_view> message_key = std::nullopt,
    std::optional<std::string_view> value_key = std::nullopt,
    const std::optional<SensitiveKeys>& sensitive_keys = std::nullopt);

// Readers with the keys "code"/"result", "message" and "value".
std::optional<std::pair<RequestValue, std::string>> get_code_message_from_zumbra_api(
    std::string_view response_body, const std::optional<SensitiveKeys>& sensitive_keys = {});
std::optional<ZumbraResponseBody> get_code_message_value_from_zumbra_api(
    std::string_view response_body, const std::optional<SensitiveKeys>& sensitive_keys = {});
std::optional<ZumbraResponseBody> get_result_message_value_from_zumbra_api(
    std::string_view response_body, const std::optional<SensitiveKeys>& sensitive_keys = {});

// Checks the status and parses the body. A status outside 200 to 299 warns
// "Failed to <action_name>: HTTP status code <status>, response body <body>"
// (the body as received) and gives (absent, "", absent), as does an unusable
// body. A code other than 0 warns "Failed to <action_name>: invalid
// <code_key> `<code>`[, <message_key> `<message>`]" and is given all the same.
// A code that is no integer and no decimal text throws ValueError.
ZumbraResponse handle_zumbra_api_response(
    std::string_view action_name, int http_status_code, std::string_view response_body,
    std::string_view code_key, std::optional<std::string_view> message_key = std::nullopt,
    std::optional<std::string_view> value_key = std::nullopt,
    const std::optional<SensitiveKeys>& sensitive_keys = std::nullopt);

// Handlers with the keys "code"/"result", "message" and "value".
std::pair<std::optional<std::int64_t>, std::string> handle_zumbra_api_code_message(
    std::string_view action_name, int http_status_code, std::string_view response_body,
    const std::optional<SensitiveKeys>& sensitive_keys = {});
ZumbraResponse handle_zumbra_api_code_message_value(
    std::string_view action_name, int http_status_code, std::string_view response_body,
    const std::optional<SensitiveKeys>& sensitive_keys = {});
ZumbraResponse handle_zumbra_api_result_message_value(
    std::string_view action_name, int http_status_code, std::string_view response_body,
    const std::optional<SensitiveKeys>& sensitive_keys = {});

// The integer of a response code: an integer as it is, a decimal text as its
// number; anything else throws ValueError.
std::int64_t response_code_to_int(const RequestValue& code);

}  // namespace zepra::common
