#pragma once

#include <string>

namespace zepra::common {

// Results of the authentication manager. The hundreds group the operations:
// 1 sign-in, 2 sign-out, 3 client policy, 4 refresh.
enum class AuthManagerResult : int {
  OK = 0,
  NOT_IMPLEMENTED = 98,
  UNEXPECTED_ERROR = 99,
  SIGN_IN_FAILED = 100,
  SIGN_IN_RETRY_COUNT_EXCEEDED = 101,
  SIGN_IN_CANNOT_RETRY_REQUEST = 102,
  SIGN_IN_INVALID_PARAMETER = 103,
  SIGN_IN_ALREADY_SIGNED_IN = 104,
  SIGN_OUT_FAILED = 200,
  SIGN_OUT_RETRY_COUNT_EXCEEDED = 201,
  SIGN_OUT_CANNOT_RETRY_REQUEST = 202,
  SIGN_OUT_INVALID_PARAMETER = 203,
  SIGN_OUT_ALREADY_SIGNED_OUT = 204,
  GET_QZT_INFO_FAILED = 300,
  GET_QZT_INFO_RETRY_COUNT_EXCEEDED = 301,
  GET_QZT_INFO_CANNOT_RETRY_REQUEST = 302,
  REFRESH_TOKEN_FAILED = 400,
  REFRESH_TOKEN_RETRY_COUNT_EXCEEDED = 401,
  REFRESH_TOKEN_CANNOT_RETRY_REQUEST = 402,
  REFRESH_TOKEN_INVALID_PARAMETER = 403,
  REFRESH_TOKEN_THREAD_ALREADY_RUNNING = 404,
};

inline constexpr bool is_ok(AuthManagerResult result) noexcept {
  return result == AuthManagerResult::OK;
}

// The member's name ("SIGN_IN_FAILED"), as log lines name results; a value
// that is no member gives its decimal number.
std::string name_of(AuthManagerResult result);

// The two clients the manager serves.
enum class AuthClientType : int { LAUNCHER = 0, WEB = 1 };

}  // namespace zepra::common
