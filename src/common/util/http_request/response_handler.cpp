#include "common/util/http_request/response_handler.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "common/core/constants.hpp"
#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "common/util/execution/answer_note.hpp"
#include "common/util/http_request/http_request.hpp"
#include "common/util/text.hpp"

namespace zepra::common {
namespace {

log::Logger& response_logger() { return log::get_logger(UTIL_LOGGER_NAME); }

// Compares keys exactly, including case; the first entry wins when a key is listed twice. The
// pointer refers into `keys`, so it is valid as long as that list is left unchanged.
const SensitiveKey* find_sensitive(const SensitiveKeys& keys, std::string_view key) {
  for (const auto& entry : keys) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// The body as a value, with string values under sensitive keys masked at any
// depth; a map under a sensitive key is searched further.
RequestValue masked_body(const nlohmann::ordered_json& node, const SensitiveKeys& keys) {
  if (node.is_object()) {
    RequestValue::Map map;
    for (const auto& [key, item] : node.items()) {
      const SensitiveKey* sensitive = find_sensitive(keys, key);
      // Both conditions are needed, as get<std::string>() throws on another type. With
      // access_token listed, {"value": {"access_token": "abc"}} reaches this branch one level
      // down, when the map under "value" is searched.
      if (sensitive && item.is_string()) {
        map.emplace_back(key, MaskedStr(item.get<std::string>(), sensitive->options));
      } else {
        map.emplace_back(key, masked_body(item, keys));
      }
    }
    return map;
  }
  if (node.is_array()) {
    RequestValue::List list;
    for (const auto& item : node) list.push_back(masked_body(item, keys));
    return list;
  }
  return RequestValue(node);
}

// Only the options that differ from the defaults are shown.
std::string sensitive_keys_text(const SensitiveKeys& keys) {
  // A key whose options are all defaults still appears in the log, with an empty object.
  const MaskOptions defaults;
  auto map = nlohmann::ordered_json::object();
  for (const auto& [key, options] : keys) {
    auto shown = nlohmann::ordered_json::object();
    if (options.display_length != defaults.display_length) {
      shown["display_length"] = options.display_length;
    }
    if (options.mask_char != defaults.mask_char) shown["mask_char"] = options.mask_char;
    if (options.mask_length != defaults.mask_length) shown["mask_length"] = options.mask_length;
    if (options.mask_remainder != defaults.mask_remainder) {
      shown["mask_remainder"] = options.mask_remainder;
    }
    map[key] = shown;
  }
  return dump_json_text(map, false);
}

// Text of an answer for a failure line: one line of at most `limit` bytes of
// valid UTF-8, quoted.
std::string quoted_excerpt(std::string_view text, std::size_t limit = 200) {
  return "\"" + escape_control_characters(text.substr(0, limit)) +
         (text.size() > limit ? "...\"" : "\"");
}

// The server's words in an answer that failed: the message under
// `message_key` (or "message") of a JSON map, with sensitive keys masked, or
// the start of a body that is no such map.
std::string failure_note(std::string_view body, std::optional<std::string_view> message_key,
                         const SensitiveKeys& keys) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return "empty body";
  const auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object()) {
    const RequestValue masked = masked_body(parsed, keys);
    const auto& map = std::get<RequestValue::Map>(masked.variant());
    for (const std::string_view key :
         {message_key.value_or("message"), std::string_view("message")}) {
      if (const RequestValue* message = find_value(map, key); message && !message->is_null()) {
        return "server message " + quoted_excerpt(message->to_text(false));
      }
    }
    return "body " + quoted_excerpt(dump_json_text(masked.to_json(true), false));
  }
  return "body " + quoted_excerpt(body);
}

}  // namespace

std::optional<ZumbraResponseBody> parse_zumbra_api_response_body(
    std::string_view response_body, std::string_view code_key,
    std::optional<std::string_view> message_key, std::optional<std::string_view> value_key,
    const std::optional<SensitiveKeys>& sensitive_keys) {
  auto& logger = response_logger();
  std::vector<std::string> key_names{std::string(code_key)};
  if (message_key) key_names.emplace_back(*message_key);
  if (value_key) key_names.emplace_back(*value_key);
  logger.info("Using standard API response body handler (" + join(key_names, ", ") + ")");
  static const SensitiveKeys NO_KEYS;
  const SensitiveKeys& keys = sensitive_keys ? *sensitive_keys : NO_KEYS;
  logger.info("Sensitive keys to mask: " + sensitive_keys_text(keys));

  RequestValue body;
  try {
    body = masked_body(nlohmann::ordered_json::parse(response_body), keys);
  } catch (const std::exception& error) {
    // The parser's text quotes the bytes it stopped at.
    logger.error("Failed to parse response body: " +
                 escape_control_characters(describe_error(error)));
    add_to_answer_note("the answer is not JSON: " + quoted_excerpt(response_body, 80));
    return std::nullopt;
  }
  logger.info("Response body: " + dump_json_text(body.to_json(true), false));

  const RequestValue::Map* map = std::get_if<RequestValue::Map>(&body.variant());
  const RequestValue* code = map ? find_value(*map, code_key) : nullptr;
  if (code == nullptr) {
    logger.warning("Code key `" + std::string(code_key) + "` is not found in response body");
    add_to_answer_note("the answer has no `" + std::string(code_key) + "`");
    return std::nullopt;
  }
  ZumbraResponseBody out{.code = *code};
  if (message_key) {
    if (const RequestValue* message = find_value(*map, *message_key)) {
      out.message = message->to_text(false);
    }
  }
  if (value_key) {
    if (const RequestValue* value = find_value(*map, *value_key)) {
      out.value = *value;
    } else {
      logger.warning("Value key `" + std::string(*value_key) + "` is not found in response body");
    }
  }
  return out;
}

// Passes no value key, so a body without a value causes no warning here.
std::optional<std::pair<RequestValue, std::string>> get_code_message_from_zumbra_api(
    std::string_view response_body, const std::optional<SensitiveKeys>& sensitive_keys) {
  auto parsed = parse_zumbra_api_response_body(response_body, "code", "message", std::nullopt,
                                               sensitive_keys);
  if (!parsed) return std::nullopt;
  return std::make_pair(std::move(parsed->code), std::move(parsed->message));
}

std::optional<ZumbraResponseBody> get_code_message_value_from_zumbra_api(
    std::string_view response_body, const std::optional<SensitiveKeys>& sensitive_keys) {
  return parse_zumbra_api_response_body(response_body, "code", "message", "value", sensitive_keys);
}

std::optional<ZumbraResponseBody> get_result_message_value_from_zumbra_api(
    std::string_view response_body, const std::optional<SensitiveKeys>& sensitive_keys) {
  return parse_zumbra_api_response_body(response_body, "result", "message", "value",
                                        sensitive_keys);
}

// Takes an integer, or decimal text with spaces or tabs around it and a leading plus: " +12 " is
// trimmed to "12" and gives 12. The texts "1.5" and "" and a number beyond 64 bits fall through to
// the throw, as do values of other types.
std::int64_t response_code_to_int(const RequestValue& code) {
  if (const auto* number = std::get_if<std::int64_t>(&code.variant())) return *number;
  if (const auto* text = std::get_if<std::string>(&code.variant())) {
    std::string_view digits(*text);
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) {
      digits.remove_prefix(1);
    }
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) {
      digits.remove_suffix(1);
    }
    // std::from_chars accepts a minus sign but no plus, so the plus has to be removed first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // std::from_chars also succeeds on a leading number: for "12a" it gives 12 and stops at the
    // "a". Comparing `end` with the end of the text rejects that.
    if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
      return value;
    }
  }
  throw ValueError("Invalid response code: " + code.to_text(true) + " is not an integer");
}

ZumbraResponse handle_zumbra_api_response(std::string_view action_name, int http_status_code,
                                          std::string_view response_body, std::string_view code_key,
                                          std::optional<std::string_view> message_key,
                                          std::optional<std::string_view> value_key,
                                          const std::optional<SensitiveKeys>& sensitive_keys) {
  auto& logger = response_logger();
  if (http_status_code < 200 || http_status_code >= 300) {
    logger.warning("Failed to " + std::string(action_name) + ": HTTP status code " +
                   std::to_string(http_status_code) + ", response body " +
                   escape_control_characters(response_body));
    static const SensitiveKeys NO_KEYS;
    add_to_answer_note(
        failure_note(response_body, message_key, sensitive_keys ? *sensitive_keys : NO_KEYS));
    return {};
  }
  auto parsed = parse_zumbra_api_response_body(response_body, code_key, message_key, value_key,
                                               sensitive_keys);
  if (!parsed) return {};
  const std::int64_t code = response_code_to_int(parsed->code);
  if (code != 0) {
    std::string line = "Failed to " + std::string(action_name) + ": invalid " +
                       std::string(code_key) + " `" + std::to_string(code) + "`";
    if (message_key) {
      line += ", " + std::string(*message_key) + " `" + escape_control_characters(parsed->message) +
              "`";
    }
    logger.warning(line);
    if (!parsed->message.empty()) add_to_answer_note("message " + quoted_excerpt(parsed->message));
  }
  return {code, std::move(parsed->message),
          value_key ? std::move(parsed->value) : std::optional<RequestValue>()};
}

std::pair<std::optional<std::int64_t>, std::string> handle_zumbra_api_code_message(
    std::string_view action_name, int http_status_code, std::string_view response_body,
    const std::optional<SensitiveKeys>& sensitive_keys) {
  auto handled = handle_zumbra_api_response(action_name, http_status_code, response_body, "code",
                                            "message", std::nullopt, sensitive_keys);
  return {handled.code, std::move(handled.message)};
}

ZumbraResponse handle_zumbra_api_code_message_value(
    std::string_view action_name, int http_status_code, std::string_view response_body,
    const std::optional<SensitiveKeys>& sensitive_keys) {
  return handle_zumbra_api_response(action_name, http_status_code, response_body, "code", "message",
                                    "value", sensitive_keys);
}

ZumbraResponse handle_zumbra_api_result_message_value(
    std::string_view action_name, int http_status_code, std::string_view response_body,
    const std::optional<SensitiveKeys>& sensitive_keys) {
  return handle_zumbra_api_response(action_name, http_status_code, response_body, "result",
                                    "message", "value", sensitive_keys);
}

}  // namespace zepra::common
