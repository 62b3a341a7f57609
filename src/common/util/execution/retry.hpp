#pragma once

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include "common/core/constants.hpp"
#include "common/data/masked_str.hpp"
#include "common/data/zepra_env.hpp"
#include "common/log/logger.hpp"
#include "common/util/error.hpp"
#include "common/util/execution/answer_note.hpp"
#include "common/util/text.hpp"

namespace zepra::common {

// Default code sets of the retry executor.
inline const std::set<int> HTTP_STATUS_CODES_RESUMABLE = {408, 429, 500, 502, 503, 504};
inline const std::set<std::int64_t> ZUMBRA_CODES_OK = {0};
inline const std::set<std::int64_t> ZUMBRA_CODES_RESUMABLE = {};
inline const std::set<std::int64_t> ZUMBRA_CODES_TOKEN_EXPIRED = {40101, 40102};

// How the executor waits and draws: `sleep` blocks for a number of seconds,
// `uniform` gives a number in [0, 1). The defaults sleep for real and draw from
// a per-thread generator; tests record the waits and return at once.
struct RetryTiming {
  std::function<void(double seconds)> sleep;
  std::function<double()> uniform;
};
const RetryTiming& default_retry_timing();

// What a service function gives back: HTTP status, the platform's response
// code (absent when the status was not 2xx or the body unusable) and, for
// functions that give one, a value (absent or not).
template <typename Value>
using ServiceResult = std::tuple<int, std::optional<std::int64_t>, std::optional<Value>>;
using ServiceStatus = std::pair<int, std::optional<std::int64_t>>;

// The arguments of `call_zumbra_api_with_retry` after `func` and `args`. An
// absent or empty set takes its default (an empty set cannot switch a default
// off).
template <typename TaskResultType, typename Value>
struct RetryOptions {
  int max_retry_count;
  TaskResultType result_ok;
  TaskResultType result_error;
  TaskResultType result_if_exceeded;
  TaskResultType result_cannot_retry;
  // Defaults to `result_cannot_retry`.
  std::optional<TaskResultType> result_token_expired = std::nullopt;
  std::set<int> http_status_codes_resumable = {};
  std::map<int, TaskResultType> http_status_code_fail_map = {};
  std::set<std::int64_t> zumbra_codes_ok = {};
  std::set<std::int64_t> zumbra_codes_resumable = {};
  std::set<std::int64_t> zumbra_codes_token_expired = {};
  std::map<std::int64_t, TaskResultType> zumbra_code_fail_map = {};
  // Judges the value of a successful answer.
  std::function<bool(int, std::optional<std::int64_t>, const std::optional<Value>&)>
      value_checker_callback = nullptr;
};

// The value checker of calls whose answer counts when it brought a value.
template <typename Value>
bool value_present(int, std::optional<std::int64_t>, const std::optional<Value>& value) {
  return value.has_value();
}

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
concept Streamable = requires(std::ostream& out, const T& value) {
  out << value;
};

// The textual form of one argument in the "Arguments: ..." line. A
// `MaskedStr` (or a kind of it) shows only its masked form.
template <typename T>
std::string argument_text(const T& value) {
  using U = std::decay_t<T>;
  if constexpr (std::is_base_of_v<MaskedStr, U>) {
    return value.masked_value();
  } else if constexpr (std::is_same_v<U, bool>) {
    return std::string(bool_text(value));
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                       std::is_same_v<U, const char*>) {
    return "'" + std::string(value) + "'";
  } else if constexpr (std::is_same_v<U, ZEPRAEnv>) {
    return std::string(to_string(value));
  } else if constexpr (is_optional<U>::value) {
    return value ? argument_text(*value) : std::string("None");
  } else if constexpr (std::is_enum_v<U>) {
    return std::to_string(static_cast<long long>(value));
  } else if constexpr (std::is_arithmetic_v<U>) {
    std::ostringstream out;
    out << value;
    return out.str();
  } else if constexpr (requires {
                         { value.to_log_text() } -> std::convertible_to<std::string>;
                       }) {
    // Records give their own masked form.
    return value.to_log_text();
  } else if constexpr (Streamable<U>) {
    std::ostringstream out;
    out << value;
    return out.str();
  } else {
    return "<" + std::string(typeid(U).name()) + ">";
  }
}

template <typename Tuple>
std::string arguments_text(const Tuple& args) {
  std::string out = "(";
  std::apply(
      [&out](const auto&... items) {
        bool first = true;
        ((out += (first ? "" : ", ") + argument_text(items), first = false), ...);
      },
      args);
  if constexpr (std::tuple_size_v<Tuple> == 1) out += ",";
  return out + ")";
}

template <typename R>
struct service_value {
  using type = std::monostate;
  static constexpr bool has_value = false;
};
template <typename V>
struct service_value<std::tuple<int, std::optional<std::int64_t>, std::optional<V>>> {
  using type = V;
  static constexpr bool has_value = true;
};

}  // namespace detail

// Calls `func` with `args` up to `options.max_retry_count` times and maps the
// outcome to one of the caller's results; `name` is the function's declared
// name, which the log lines quote. Returns the result and the value of the
// deciding attempt (absent after an exceeded count or an error). Nothing is
// thrown: an error raised by `func` or the value checker ends the call with
// `result_error`. Waits (1 + u)^i seconds after a retryable outcome of attempt
// i, u uniform in [0, 1), through `timing`.
//
// The failure lines name the cause: the answer's note (answer_note.hpp: HTTP
// status and the server's message, the platform's code and message, why an
// answer was unreadable) or the error raised. The cause of a failed call is
// left in `last_retry_failure()` for the caller's own line.
template <typename TaskResultType, typename Func, typename... Args,
          typename Returned = std::invoke_result_t<Func&, const Args&...>,
          typename Value = typename detail::service_value<Returned>::type>
std::pair<TaskResultType, std::optional<Value>> call_zumbra_api_with_retry(
    std::string_view name, Func&& func, const std::tuple<Args...>& args,
    const RetryOptions<TaskResultType, Value>& options,
    const RetryTiming& timing = default_retry_timing()) {
  static_assert(
      std::is_same_v<Returned, ServiceStatus> || detail::service_value<Returned>::has_value,
      "a service function gives (status, code) or (status, code, value)");
  auto& logger = log::get_logger(UTIL_LOGGER_NAME);
  const std::string func_name(name);
  auto number = [](TaskResultType result) {
    return std::to_string(static_cast<long long>(result));
  };
  auto code_text = [](const std::optional<std::int64_t>& code) {
    return code ? std::to_string(*code) : std::string("None");
  };
  const auto& resumable_statuses = options.http_status_codes_resumable.empty()
                                       ? HTTP_STATUS_CODES_RESUMABLE
                                       : options.http_status_codes_resumable;
  const auto& codes_ok =
      options.zumbra_codes_ok.empty() ? ZUMBRA_CODES_OK : options.zumbra_codes_ok;
  const auto& codes_resumable = options.zumbra_codes_resumable.empty()
                                    ? ZUMBRA_CODES_RESUMABLE
                                    : options.zumbra_codes_resumable;
  const auto& codes_token_expired = options.zumbra_codes_token_expired.empty()
                                        ? ZUMBRA_CODES_TOKEN_EXPIRED
                                        : options.zumbra_codes_token_expired;
  const TaskResultType result_token_expired =
      options.result_token_expired.value_or(options.result_cannot_retry);

  // `text` with the attempt's answer note behind it in brackets, and the
  // decision with the cause that the call leaves behind.
  auto with_note = [](std::string text) {
    const std::string& note = answer_note();
    return note.empty() ? text : text + " (" + note + ")";
  };
  auto decide = [&](TaskResultType result, std::string cause, std::optional<Value> value) {
    detail::set_retry_failure(std::move(cause));
    return std::pair<TaskResultType, std::optional<Value>>{result, std::move(value)};
  };
  // The last retryable outcome, for the cause of an exceeded count.
  std::string retried_cause;
  clear_retry_failure();

  try {
    for (int attempt = 1; attempt <= options.max_retry_count; ++attempt) {
      logger.info("Calling `" + func_name + "`... (" + std::to_string(attempt) + "/" +
                  std::to_string(options.max_retry_count) + ")");
      if (logger.is_enabled_for(log::LEVEL_DEBUG)) {
        logger.debug("Arguments: " + detail::arguments_text(args));
      }

      int status = 0;
      std::optional<std::int64_t> code;
      std::optional<Value> value;
      constexpr bool value_returned = detail::service_value<Returned>::has_value;
      clear_answer_note();
      {
        Returned returned = std::apply(func, args);
        status = std::get<0>(returned);
        code = std::get<1>(returned);
        if constexpr (value_returned) value = std::move(std::get<2>(returned));
      }

      bool retry = false;
      if (status >= 200 && status <= 299) {
        if (code && codes_ok.contains(*code)) {
          if (!value_returned) {
            logger.info(func_name + " succeeded (no value returned).");
            return decide(options.result_ok, {}, std::nullopt);
          }
          if (!options.value_checker_callback) {
            logger.info(func_name + " succeeded (no value checker callback set).");
            return decide(options.result_ok, {}, std::move(value));
          }
          if (options.value_checker_callback(status, code, value)) {
            logger.info(func_name + " succeeded (valid value).");
            return decide(options.result_ok, {}, std::move(value));
          }
          logger.warning(func_name + " failed: " + with_note("Invalid value") + ".");
          return decide(options.result_cannot_retry, with_note("the answer was not usable"),
                        std::move(value));
        }
        const std::string answer = with_note("Zumbra API code is " + code_text(code));
        if (code && codes_resumable.contains(*code)) {
          logger.warning(func_name + " failed: " + answer + "; retrying...");
          retried_cause = with_note("code " + code_text(code));
          retry = true;
        } else if (code && codes_token_expired.contains(*code)) {
          logger.warning(func_name + " failed: " + answer + "; token expired.");
          return decide(result_token_expired,
                        "the access token was refused: " + with_note("code " + code_text(code)),
                        std::move(value));
        } else if (const auto it = code ? options.zumbra_code_fail_map.find(*code)
                                        : options.zumbra_code_fail_map.end();
                   it != options.zumbra_code_fail_map.end()) {
          logger.warning(func_name + " failed: " + answer + "; result is " + number(it->second));
          return decide(it->second, with_note("code " + code_text(code)), std::move(value));
        } else {
          logger.warning(func_name + " failed: " + answer + " and cannot retry.");
          return decide(options.result_cannot_retry,
                        with_note(code ? "code " + code_text(code) : "no usable answer"),
                        std::move(value));
        }
      } else {
        const std::string cause = with_note("HTTP " + std::to_string(status));
        const std::string note = answer_note().empty() ? "" : " (" + answer_note() + ")";
        if (resumable_statuses.contains(status)) {
          logger.warning(func_name + " failed: HTTP status code " + std::to_string(status) +
                         "; retrying..." + note);
          retried_cause = cause;
          retry = true;
        } else if (const auto it = options.http_status_code_fail_map.find(status);
                   it != options.http_status_code_fail_map.end()) {
          logger.warning(func_name + " failed: HTTP status code " + std::to_string(status) +
                         "; result is " + number(it->second) + note);
          return decide(it->second, cause, std::move(value));
        } else {
          logger.warning(func_name + " failed: HTTP status code " + std::to_string(status) +
                         " and cannot retry." + note);
          return decide(options.result_cannot_retry, cause, std::move(value));
        }
      }
      if (retry) timing.sleep(std::pow(1.0 + timing.uniform(), attempt));
    }
    logger.warning("Retry count exceeded for " + func_name);
    const std::string attempts = std::to_string(options.max_retry_count) +
                                 (options.max_retry_count == 1 ? " attempt" : " attempts");
    return decide(options.result_if_exceeded,
                  options.max_retry_count <= 0 ? "no attempt was made (the retry count is " +
                                                     std::to_string(options.max_retry_count) + ")"
                                               : retried_cause + ", the last of " + attempts,
                  std::nullopt);
  } catch (...) {
    const std::string error = describe_current_exception();
    logger.error(func_name + " failed: " + error);
    return decide(options.result_error, error, std::nullopt);
  }
}

}  // namespace zepra::common
