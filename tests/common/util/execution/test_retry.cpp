/*
 * Checks call_zumbra_api_with_retry: which result a service's answers lead to, how long it waits
 * between attempts, what it logs and what cause it leaves behind. Several tests feed it scripted
 * pairs of status and code; two send real HTTP requests to a fake platform and put the transport
 * settings back afterwards. The fixture replaces sleep and the random draws, so that waits are
 * recorded and can be computed. Its call counter and log build up over a test, so a loop over
 * cases that checks them must reset them between calls.
 */
#include <gtest/gtest.h>

#include "common/util/execution/retry.hpp"
#include "common/util/http_request/http_request.hpp"
#include "common/util/http_request/response_handler.hpp"
#include "support/log_capture.hpp"
#include "testing/fake_platform/fake_platform.hpp"

namespace zepra::common {
namespace {

using test::LogCapture;
using Json = nlohmann::ordered_json;

// The values differ so that a mixed-up result shows, and the log prints them as numbers: "result
// is 6" is MAPPED.
enum class TaskResult : int {
  OK = 1,
  ERROR = 2,
  EXCEEDED = 3,
  CANNOT_RETRY = 4,
  EXPIRED = 5,
  MAPPED = 6
};

using Options = RetryOptions<TaskResult, RequestValue>;

// Leaves the fail maps, resumable sets, token-expired result and value checker at their defaults;
// tests add what they need.
Options base_options(int attempts) {
  return {.max_retry_count = attempts,
          .result_ok = TaskResult::OK,
          .result_error = TaskResult::ERROR,
          .result_if_exceeded = TaskResult::EXCEEDED,
          .result_cannot_retry = TaskResult::CANNOT_RETRY};
}

// Records the waits instead of sleeping; draws walk through `draws`.
class RetryTest : public ::testing::Test {
 protected:
  // The retry loop gets its waits recorded and returns without delay. The draws start again from
  // the first when the list is used up; with the single default draw 0.5 each wait is 1.5 times
  // the one before. The list must not be empty, as the modulo would divide by zero.
  RetryTest()
      : timing_{.sleep = [this](double seconds) { waits_.push_back(seconds); },
                .uniform = [this] { return draws_[draw_index_++ % draws_.size()]; }} {}

  // A service function answering from a script of (status, code) pairs; each
  // call gives its attempt number as value.
  auto scripted(std::vector<std::pair<int, std::optional<std::int64_t>>> answers) {
    // The script lives in the fixture because the returned function reads it through this while
    // the retry loop runs, so only one script can be in use at a time. The counter is left as it
    // is: a test that calls scripted again must set calls_ to 0 first.
    answers_ = std::move(answers);
    return [this](const std::string&, const MaskedStr&) -> ServiceResult<RequestValue> {
      // at() throws when more calls come than answers were scripted, instead of reading past the
      // end.
      const auto [status, code] = answers_.at(calls_);
      ++calls_;
      return {status, code, RequestValue(static_cast<int>(calls_))};
    };
  }

  LogCapture log_{UTIL_LOGGER_NAME};
  std::vector<double> waits_;
  std::vector<double> draws_{0.5};
  std::size_t draw_index_ = 0;
  RetryTiming timing_;
  std::vector<std::pair<int, std::optional<std::int64_t>>> answers_;
  std::size_t calls_ = 0;
  const std::tuple<std::string, MaskedStr> args_{"game-1", MaskedStr("secret-token")};
};

TEST_F(RetryTest, RetriesResumableStatusesOverTheFakePlatform) {
  test::FakePlatform server;
  set_http_transport_settings({.ca_bundle = test::shared_test_certificates().ca_cert});
  server.script(
      "GET", "/meta",
      {test::ScriptedResponse{.status = 503, .body = "busy"},
       test::ScriptedResponse{.status = 503, .body = "busy"},
       test::ScriptedResponse{.body = R"({"code": 0, "message": "", "value": {"id": 9}})"}});
  const HTTPRequestInfo contract({.method = "GET", .host = server.origin(), .path = "/meta"});
  // The shape of a real service function: one request, the body taken apart into code and value,
  // and the raw HTTP status passed along for the retry decision.
  auto http_get_meta = [&contract](const std::string& game) -> ServiceResult<RequestValue> {
    const auto response = make_http_request(contract, {.param_map = TokenValueMap{{"g", game}}});
    auto handled = handle_zumbra_api_code_message_value("get meta", response.status_code,
                                                        response.text.value_or(""));
    return {response.status_code, handled.code, std::move(handled.value)};
  };
  // Draws near both ends of the range: 0 gives a first wait of 1.0, and 0.999 a second of 1.999^2,
  // about 3.996, just under the limit of 4.
  draws_ = {0.0, 0.999};
  const auto [result, value] = call_zumbra_api_with_retry(
      "http_get_meta", http_get_meta, std::tuple<std::string>("g1"), base_options(3), timing_);
  // Put back before the checks, because a failing ASSERT leaves the test at once.
  set_http_transport_settings({});

  EXPECT_EQ(result, TaskResult::OK);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->to_json(), Json::parse(R"({"id": 9})"));
  EXPECT_EQ(server.requests_for("/meta").size(), 3u);
  ASSERT_EQ(waits_.size(), 2u);
  EXPECT_DOUBLE_EQ(waits_[0], 1.0);  // (1 + 0)^1
  EXPECT_GE(waits_[1], 1.0);         // (1 + u)^2 lies in [1, 4)
  EXPECT_LT(waits_[1], 4.0);
  const auto warnings = log_.messages_at(log::LEVEL_WARNING);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "http_get_meta failed: HTTP status code 503; retrying... (body \"busy\")"),
            2);
  EXPECT_TRUE(log_.contains("Calling `http_get_meta`... (3/3)"));
  EXPECT_TRUE(log_.contains("http_get_meta succeeded (no value checker callback set)."));
}

TEST_F(RetryTest, EveryAnswerResumableExceedsTheCountAfterWaitingEachTime) {
  draws_ = {0.5};
  const auto [result, value] =
      call_zumbra_api_with_retry("http_launch_upload", scripted({{503, {}}, {503, {}}, {503, {}}}),
                                 args_, base_options(3), timing_);
  EXPECT_EQ(result, TaskResult::EXCEEDED);
  // The values of retried answers are dropped, although the script gave one each time.
  EXPECT_FALSE(value.has_value());
  // A draw of 0.5 gives 1.5^1, 1.5^2 and 1.5^3. The third wait shows that the loop waits after the
  // last attempt too, before it reports the count exceeded.
  EXPECT_EQ(waits_, (std::vector<double>{1.5, 2.25, 3.375}));
  EXPECT_EQ(log_.messages(log::LEVEL_INFO),
            (std::vector<std::string>{
                "Calling `http_launch_upload`... (1/3)",
                "http_launch_upload failed: HTTP status code 503; retrying...",
                "Calling `http_launch_upload`... (2/3)",
                "http_launch_upload failed: HTTP status code 503; retrying...",
                "Calling `http_launch_upload`... (3/3)",
                "http_launch_upload failed: HTTP status code 503; retrying...",
                "Retry count exceeded for http_launch_upload",
            }));
  // The DEBUG argument line shows secrets masked only.
  EXPECT_EQ(log_.messages_at(log::LEVEL_DEBUG)[0], "Arguments: ('game-1', ********)");
  EXPECT_FALSE(log_.contains("secret-token"));
}

struct DecisionCase {
  const char* name;
  std::vector<std::pair<int, std::optional<std::int64_t>>> answers;
  std::function<void(Options&)> configure;
  TaskResult result;
  std::optional<int> value;  // the attempt whose value is given
  // One wait for each resumable answer ahead of the deciding one.
  std::size_t waits;
  std::string line;  // the deciding line
};

// The rows fix the order of the checks. The HTTP status comes first, and outside 2xx the platform
// code is not looked at: 302 with code 0 still fails. Within 2xx the token-expired code 40101 and
// the success code 0 are settled ahead of the code fail map. An answer that is neither a success,
// resumable nor mapped ends in the cannot-retry result.
TEST_F(RetryTest, DecidesInTheDocumentedOrder) {
  const std::vector<DecisionCase> cases = {
      {"502 then success with accepted value",
       {{502, {}}, {200, 0}},
       [](Options& o) {
         o.value_checker_callback = [](int, auto, const auto& v) { return v.has_value(); };
       },
       TaskResult::OK,
       2,
       1,
       "f succeeded (valid value)."},
      {"value refused by the checker",
       {{200, 0}},
       [](Options& o) { o.value_checker_callback = [](int, auto, const auto&) { return false; }; },
       TaskResult::CANNOT_RETRY,
       1,
       0,
       "f failed: Invalid value."},
      {"401 with a status fail map",
       {{401, {}}},
       [](Options& o) {
         o.http_status_code_fail_map = {{401, TaskResult::MAPPED}};
       },
       TaskResult::MAPPED,
       1,
       0,
       "f failed: HTTP status code 401; result is 6"},
      {"401 without a fail map",
       {{401, {}}},
       [](Options&) {},
       TaskResult::CANNOT_RETRY,
       1,
       0,
       "f failed: HTTP status code 401 and cannot retry."},
      {"40102 without a token-expired result",
       {{200, 40102}},
       [](Options&) {},
       TaskResult::CANNOT_RETRY,
       1,
       0,
       "f failed: Zumbra API code is 40102; token expired."},
      {"40101 with a token-expired result",
       {{200, 40101}},
       [](Options& o) { o.result_token_expired = TaskResult::EXPIRED; },
       TaskResult::EXPIRED,
       1,
       0,
       "f failed: Zumbra API code is 40101; token expired."},
      {"token-expired code never reaches the fail map",
       {{200, 40101}},
       [](Options& o) {
         // No token-expired result is set here, so the call falls back to the cannot-retry result
         // rather than to MAPPED.
         o.zumbra_code_fail_map = {{40101, TaskResult::MAPPED}};
       },
       TaskResult::CANNOT_RETRY,
       1,
       0,
       "f failed: Zumbra API code is 40101; token expired."},
      {"success code wins over the fail map",
       {{200, 0}},
       [](Options& o) {
         o.zumbra_code_fail_map = {{0, TaskResult::MAPPED}};
       },
       TaskResult::OK,
       1,
       0,
       "f succeeded (no value checker callback set)."},
      {"code fail map",
       {{204, 1003}},
       [](Options& o) {
         // 204 lies in 2xx, so the platform code decides here, not the status.
         o.zumbra_code_fail_map = {{1003, TaskResult::MAPPED}};
       },
       TaskResult::MAPPED,
       1,
       0,
       "f failed: Zumbra API code is 1003; result is 6"},
      {"unusable body",
       {{200, {}}},
       [](Options&) {},
       TaskResult::CANNOT_RETRY,
       1,
       0,
       "f failed: Zumbra API code is None and cannot retry."},
      {"resumable code",
       {{200, 7}, {200, 0}},
       [](Options& o) { o.zumbra_codes_resumable = {7}; },
       TaskResult::OK,
       2,
       1,
       "f succeeded (no value checker callback set)."},
      {"empty set keeps the default",
       {{503, {}}, {200, 0}},
       [](Options& o) { o.http_status_codes_resumable = {}; },
       TaskResult::OK,
       2,
       1,
       "f succeeded (no value checker callback set)."},
      {"own resumable statuses",
       {{418, {}}, {200, 0}},
       [](Options& o) { o.http_status_codes_resumable = {418}; },
       TaskResult::OK,
       2,
       1,
       "f succeeded (no value checker callback set)."},
      {"codes ignored outside 2xx",
       {{302, 0}},
       [](Options&) {},
       TaskResult::CANNOT_RETRY,
       1,
       0,
       "f failed: HTTP status code 302 and cannot retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture. Log and waits are checked per row, and calls_ is the index into
    // the new script, so it must start at 0. draw_index_ may run on, since there is just one draw.
    log_.clear();
    waits_.clear();
    calls_ = 0;
    Options options = base_options(3);
    c.configure(options);
    const auto [result, value] =
        call_zumbra_api_with_retry("f", scripted(c.answers), args_, options, timing_);
    EXPECT_EQ(result, c.result);
    // Rows that end in failure expect a value too: the deciding answer is handed back with its
    // value, unlike in a call whose count ran out.
    EXPECT_EQ(value.has_value(), c.value.has_value());
    if (value && c.value) {
      EXPECT_EQ(*value, RequestValue(*c.value));
    }
    EXPECT_EQ(waits_.size(), c.waits);
    // The scripted answers were used up and no more were asked for, so the loop stopped at the
    // deciding one.
    EXPECT_EQ(calls_, c.answers.size());
    EXPECT_EQ(log_.messages(log::LEVEL_INFO).back(), c.line);
  }
}

TEST_F(RetryTest, PairFunctionSucceedsWithoutValue) {
  // A ServiceStatus carries status and code but no value, which is why the options below have
  // std::monostate as their value type.
  auto sign_out = [](const MaskedStr&) -> ServiceStatus { return {200, 0}; };
  // The checker refuses everything, yet OK is expected: without a value it must not decide the
  // result.
  RetryOptions<TaskResult, std::monostate> options{
      .max_retry_count = 2,
      .result_ok = TaskResult::OK,
      .result_error = TaskResult::ERROR,
      .result_if_exceeded = TaskResult::EXCEEDED,
      .result_cannot_retry = TaskResult::CANNOT_RETRY,
      .value_checker_callback = [](int, auto, const auto&) { return false; }};
  const auto [result, value] = call_zumbra_api_with_retry(
      "http_sign_out", sign_out, std::tuple<MaskedStr>(MaskedStr("t")), options, timing_);
  EXPECT_EQ(result, TaskResult::OK);
  EXPECT_FALSE(value.has_value());
  EXPECT_TRUE(log_.contains("http_sign_out succeeded (no value returned)."));
  EXPECT_EQ(log_.messages_at(log::LEVEL_DEBUG)[0], "Arguments: (********,)");
}

TEST_F(RetryTest, ErrorEndsTheCallAtOnce) {
  int calls = 0;
  auto failing = [&calls](const std::string&, const MaskedStr&) -> ServiceResult<RequestValue> {
    // The first answer is resumable and causes one wait; the exception on the second call ends the
    // loop although a third attempt is left.
    if (++calls == 2) throw ConnectionError("connection refused");
    return {503, std::nullopt, std::nullopt};
  };
  const auto [result, value] =
      call_zumbra_api_with_retry("f", failing, args_, base_options(3), timing_);
  EXPECT_EQ(result, TaskResult::ERROR);
  EXPECT_FALSE(value.has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(waits_.size(), 1u);
  EXPECT_EQ(log_.messages_at(log::LEVEL_ERROR),
            std::vector<std::string>{"f failed: ConnectionError: connection refused"});
}

TEST_F(RetryTest, ZeroAttemptsMakesNoCall) {
  // The scripted answer would give OK if a call were made, so EXCEEDED shows that the count is
  // checked first. A negative count behaves like zero, and not even the argument line is logged.
  for (int attempts : {0, -1}) {
    SCOPED_TRACE(attempts);
    calls_ = 0;
    log_.clear();
    const auto [result, value] = call_zumbra_api_with_retry("f", scripted({{200, 0}}), args_,
                                                            base_options(attempts), timing_);
    EXPECT_EQ(result, TaskResult::EXCEEDED);
    EXPECT_EQ(calls_, 0u);
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"Retry count exceeded for f"});
  }
}

// What a failed call leaves in last_retry_failure(): the answer's HTTP status
// and the server's message, the platform's code and message, why an answer
// was unusable, or the error raised; nothing after a success.
TEST_F(RetryTest, FailedCallLeavesItsCauseForTheCaller) {
  test::FakePlatform server;
  set_http_transport_settings({.ca_bundle = test::shared_test_certificates().ca_cert});
  const HTTPRequestInfo contract({.method = "GET", .host = server.origin(), .path = "/call"});
  auto service = [&contract](const std::string& game) -> ServiceResult<RequestValue> {
    const auto response = make_http_request(contract, {.param_map = TokenValueMap{{"g", game}}});
    // The key name token is passed as sensitive, which is what the masked row below depends on.
    auto handled = handle_zumbra_api_code_message_value(
        "call", response.status_code, response.text.value_or(""), SensitiveKeys{{"token"}});
    return {response.status_code, handled.code, std::move(handled.value)};
  };
  using test::ScriptedResponse;
  // Each cause is matched in full. In the second row the CR and the LF of the body each become a
  // space, so two spaces stand between the words.
  const struct {
    const char* name;
    std::vector<ScriptedResponse> answers;
    TaskResult result;
    std::string cause;
  } cases[] = {
      {"server error with the platform's message",
       {{.status = 500, .body = R"({"code": 5000, "message": "the database is unavailable"})"}},
       TaskResult::EXCEEDED,
       "HTTP 500 (server message \"the database is unavailable\"), the last of 2 attempts"},
      {"refusal with a plain body",
       {{.status = 403, .body = "forbidden\r\nby the gateway"}},
       TaskResult::CANNOT_RETRY,
       "HTTP 403 (body \"forbidden  by the gateway\")"},
      {"mapped status without a body",
       {{.status = 401}},
       TaskResult::MAPPED,
       "HTTP 401 (empty body)"},
      {"platform code and message",
       {{.body = R"({"code": 4957, "message": "a migration is in progress"})"}},
       TaskResult::CANNOT_RETRY,
       "code 4957 (message \"a migration is in progress\")"},
      {"expired token",
       {{.body = R"({"code": 40101, "message": "the access token is not valid"})"}},
       TaskResult::EXPIRED,
       "the access token was refused: code 40101 (message \"the access token is not valid\")"},
      {"answer that is no JSON",
       {{.body = "<html>maintenance</html>"}},
       TaskResult::CANNOT_RETRY,
       "no usable answer (the answer is not JSON: \"<html>maintenance</html>\")"},
      {"secret in an error body stays masked",
       {{.status = 400, .body = R"({"token": "tok-Zq9-secret", "detail": 1})"}},
       TaskResult::CANNOT_RETRY,
       "HTTP 400 (body \"{\"token\": \"********\", \"detail\": 1}\")"},
      {"success", {{.body = R"({"code": 0, "message": "", "value": 1})"}}, TaskResult::OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One scripted answer serves both attempts of the first row, so the script is cleared lest an
    // old answer be given to the next row.
    server.clear_script("GET", "/call");
    server.script("GET", "/call", c.answers);
    Options options = base_options(2);
    options.result_token_expired = TaskResult::EXPIRED;
    options.http_status_code_fail_map = {{401, TaskResult::MAPPED}};
    const auto [result, value] = call_zumbra_api_with_retry(
        "http_call", service, std::tuple<std::string>("g1"), options, timing_);
    EXPECT_EQ(result, c.result);
    // The success row comes last, after rows that left a cause, so its empty text shows that a
    // success clears the old one.
    EXPECT_EQ(last_retry_failure(), c.cause);
  }
  set_http_transport_settings({});

  // No answer at all: the request layer's error.
  const HTTPRequestInfo nowhere(
      {.method = "GET", .host = std::string("https://127.0.0.1:1"), .path = "/x"});
  const auto [refused, nothing] = call_zumbra_api_with_retry(
      "http_nowhere",
      [&nowhere]() -> ServiceResult<RequestValue> {
        // Nothing is expected to listen on port 1 of the loopback address, so the request throws
        // and no status is ever returned.
        const auto response = make_http_request(nowhere, {});
        return {response.status_code, std::nullopt, std::nullopt};
      },
      std::tuple<>(), base_options(2), timing_);
  EXPECT_EQ(refused, TaskResult::ERROR);
  // Only the start is compared, as the rest is the transport's own text.
  EXPECT_TRUE(last_retry_failure().starts_with("ConnectionError: ")) << last_retry_failure();
  // The empty script is never read, since a count of 0 ends the call before the first attempt. The
  // cause left by the refused connection must be replaced.
  const auto [none, nothing_either] =
      call_zumbra_api_with_retry("http_nowhere", scripted({}), args_, base_options(0), timing_);
  EXPECT_EQ(last_retry_failure(), "no attempt was made (the retry count is 0)");
}

TEST(RetryTimingTest, DefaultDrawsLieInUnitInterval) {
  const auto& timing = default_retry_timing();
  // The upper end is excluded: with u below 1 the wait after attempt n, (1 + u)^n, stays below 2^n
  // seconds. A thousand draws are a sample, not a proof.
  for (int i = 0; i < 1000; ++i) {
    const double u = timing.uniform();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

}  // namespace
}  // namespace zepra::common
